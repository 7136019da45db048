#include "api/metrics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <utility>

namespace tazmer::api {
namespace {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Label values may hold anything a device driver reports as a name.
std::string escape_label(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", value);
}

class Writer {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    template <typename T>
    void sample(std::string_view name, Labels labels, T value) {
        out_ += name;
        if (labels.size() != 0) {
            out_ += '{';
            bool first = true;
            for (const auto& [key, label_value] : labels) {
                if (!first) out_ += ',';
                first = false;
                out_ += fmt::format("{}=\"{}\"", key, escape_label(label_value));
            }
            out_ += '}';
        }
        out_ += ' ';
        if constexpr (std::is_floating_point_v<T>) {
            out_ += number(value);
        } else {
            out_ += std::to_string(value);
        }
        out_ += '\n';
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

}  // namespace

std::string render_metrics(const MinerSnapshot& s) {
    Writer w;
    std::vector<std::string> gpu_ids;
    for (const GpuSnapshot& gpu : s.gpus) gpu_ids.push_back(std::to_string(gpu.index));

    w.family("tazmer_build_info", "gauge", "Always 1; the version is the label.");
    w.sample("tazmer_build_info", {{"version", s.version}}, 1);
    w.family("tazmer_uptime_seconds", "gauge", "Seconds since the miner started.");
    w.sample("tazmer_uptime_seconds", {}, s.uptime_s);

    w.family("tazmer_total_hashrate_hashes_per_second", "gauge",
             "Hash rate of all GPUs together, averaged over the window.");
    w.sample("tazmer_total_hashrate_hashes_per_second", {{"window", "5s"}}, s.rate_5s);
    w.sample("tazmer_total_hashrate_hashes_per_second", {{"window", "1m"}}, s.rate_1m);

    w.family("tazmer_hashrate_hashes_per_second", "gauge",
             "Hash rate of one GPU, averaged over the window.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        w.sample("tazmer_hashrate_hashes_per_second", {{"gpu", gpu_ids[i]}, {"window", "5s"}},
                 s.gpus[i].rate_5s);
        w.sample("tazmer_hashrate_hashes_per_second", {{"gpu", gpu_ids[i]}, {"window", "1m"}},
                 s.gpus[i].rate_1m);
    }
    w.family("tazmer_hashes_total", "counter", "Nonces searched by the GPU.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        w.sample("tazmer_hashes_total", {{"gpu", gpu_ids[i]}}, s.gpus[i].hashes);
    }
    w.family("tazmer_shares_submitted_total", "counter", "Shares of the GPU sent to the pool.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        w.sample("tazmer_shares_submitted_total", {{"gpu", gpu_ids[i]}}, s.gpus[i].shares);
    }
    w.family("tazmer_hardware_errors_total", "counter",
             "Results of the GPU that failed the host's check.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        w.sample("tazmer_hardware_errors_total", {{"gpu", gpu_ids[i]}}, s.gpus[i].hardware_errors);
    }
    w.family("tazmer_gpu_hits_lost_total", "counter",
             "Hits of the GPU that its launches' result store could not hold.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        w.sample("tazmer_gpu_hits_lost_total", {{"gpu", gpu_ids[i]}}, s.gpus[i].hits_lost);
    }
    w.family("tazmer_gpu_up", "gauge", "1 while the GPU mines or waits for work, 0 when down.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        w.sample("tazmer_gpu_up", {{"gpu", gpu_ids[i]}}, s.gpus[i].state == "down" ? 0 : 1);
    }
    w.family("tazmer_gpu_info", "gauge", "Always 1; the GPU's name and state are labels.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        w.sample("tazmer_gpu_info",
                 {{"gpu", gpu_ids[i]}, {"name", s.gpus[i].name}, {"state", s.gpus[i].state}}, 1);
    }

    w.family("tazmer_shares_found_total", "counter", "Shares found by all GPUs.");
    w.sample("tazmer_shares_found_total", {}, s.shares_found);
    w.family("tazmer_shares_dropped_total", "counter", "Found shares never sent, by reason.");
    std::map<std::string, std::uint64_t> dropped;
    for (const char* reason : kDropReasons) dropped[reason] = 0;
    for (const auto& [reason, count] : s.shares_dropped) dropped[reason] = count;
    for (const auto& [reason, count] : dropped) {
        w.sample("tazmer_shares_dropped_total", {{"reason", reason}}, count);
    }

    w.family("tazmer_pool_connected", "gauge", "1 while the pool accepted the subscription.");
    w.sample("tazmer_pool_connected", {}, s.pool.connected ? 1 : 0);
    w.family("tazmer_pool_reconnects_total", "counter", "Connections to the pool after the first.");
    w.sample("tazmer_pool_reconnects_total", {}, s.pool_reconnects);
    w.family("tazmer_pool_switches_total", "counter", "Changes of the pool mined on.");
    w.sample("tazmer_pool_switches_total", {}, s.pool_switches);
    if (s.pool.last_line_unix) {
        w.family("tazmer_pool_last_line_timestamp_seconds", "gauge",
                 "Unix time of the last line from the pool.");
        w.sample("tazmer_pool_last_line_timestamp_seconds", {}, *s.pool.last_line_unix);
    }
    return w.take();
}

}  // namespace tazmer::api
