/*
 * Renders a MinerSnapshot as the Prometheus text served on /metrics. render_metrics feeds each
 * metric family through a Writer, which appends a HELP and TYPE pair followed by that family's
 * samples, so every sample of a name follows its own header. Label values pass through
 * escape_label, which replaces malformed UTF-8 and control bytes and escapes the three characters
 * the format escapes. Per-GPU families emit one series per GPU, labelled by its index, and the
 * fixed lists of GPU states and drop reasons make some series appear before any GPU or share
 * reaches them.
 */
#include "api/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace tazmer::api {
namespace {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
// surrogates, nothing past U+10FFFF); 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
    // Reads s[0] unchecked, so callers must pass a non-empty view, as escape_label does.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // low and high bound the second byte only; any later byte needs the plain continuation range
    // 0x80 to 0xbf.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // Leads 0x80 to 0xc1 and 0xf5 to 0xff start no well-formed sequence; they are continuation
    // bytes, overlong two-byte forms, or values past U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Narrowing the second byte's range rejects overlong three-byte forms after 0xe0 and
        // UTF-16 surrogates after 0xed.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // Does the same for four bytes: overlong forms after 0xf0 and values above U+10FFFF after
        // 0xf4.
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the value is malformed; for example, "\xe2\x82" returns
    // 0.
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    }
    return length;
}

// Label values may hold anything a device driver reports as a name, but the exposition
// format takes valid UTF-8 only, with \\, \" and \n as its only escapes: one bad byte
// would make a scraper refuse the whole page.
std::string escape_label(std::string_view value) {
    std::string out;
    while (!value.empty()) {
        const std::size_t length = utf8_sequence(value);
        const char c = value.front();
        if (length == 0) {
            // Writes one replacement per bad byte and restarts at the next byte. "\xe2\x82"
            // becomes two replacements, because a lone continuation byte is no lead either.
            out += kReplacement;
            value.remove_prefix(1);
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (length == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) {
            out += kReplacement;
        } else {
            out += value.substr(0, length);
        }
        value.remove_prefix(length);
    }
    return out;
}

// Prometheus spells these values NaN, +Inf and -Inf. fmt's default for finite doubles is the
// shortest text that reads back to the same value.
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
    // Moves the text out, which leaves the Writer spent.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

}  // namespace

std::string render_metrics(const MinerSnapshot& s) {
    Writer w;
    std::vector<std::string> gpu_ids;
    // Built once and reused by every per-GPU family; gpu_ids[i] belongs to s.gpus[i].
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
    w.family("tazmer_gpu_up", "gauge",
             "0 while the GPU does not mine through a fault (down, not started), else 1.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        const auto& state = s.gpus[i].state;
        // A GPU reads 0 only in a state marked fault, that is "not started" or "down"; a state
        // missing from kGpuStates counts as up.
        const bool fault = std::any_of(
            std::begin(kGpuStates), std::end(kGpuStates),
            [&](const GpuStateInfo& known) { return known.fault && state == known.name; });
        w.sample("tazmer_gpu_up", {{"gpu", gpu_ids[i]}}, fault ? 0 : 1);
    }
    w.family("tazmer_gpu_state", "gauge", "1 for the state the GPU is in, 0 for the others.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        const auto& state = s.gpus[i].state;
        bool known_state = false;
        // Each GPU gets one series per listed state, with 1 for its own. A "mining" GPU gets six
        // series, with only state="mining" at 1. An unlisted state adds a seventh series at 1, and
        // the six listed ones stay 0.
        for (const GpuStateInfo& known : kGpuStates) {
            known_state = known_state || state == known.name;
            w.sample("tazmer_gpu_state", {{"gpu", gpu_ids[i]}, {"state", known.name}},
                     state == known.name ? 1 : 0);
        }
        if (!known_state) w.sample("tazmer_gpu_state", {{"gpu", gpu_ids[i]}, {"state", state}}, 1);
    }
    w.family("tazmer_gpu_info", "gauge",
             "Always 1; the GPU's name and PCI address (empty when unknown) are labels.");
    for (std::size_t i = 0; i < s.gpus.size(); ++i) {
        w.sample("tazmer_gpu_info",
                 {{"gpu", gpu_ids[i]}, {"name", s.gpus[i].name}, {"bus", s.gpus[i].pci_bus}}, 1);
    }
    // Telemetry: a GPU without the figure has no series, rather than a false 0.
    const auto telemetry = [&](const char* name, const char* help, auto figure) {
        // The HELP and TYPE lines are written even when no GPU reports the figure. Samples come
        // only from GPUs whose figure returns a value.
        w.family(name, "gauge", help);
        for (std::size_t i = 0; i < s.gpus.size(); ++i) {
            if (const auto value = figure(s.gpus[i])) w.sample(name, {{"gpu", gpu_ids[i]}}, *value);
        }
    };
    telemetry("tazmer_gpu_temperature_celsius", "Temperature of the GPU.",
              [](const GpuSnapshot& g) { return g.temperature_celsius; });
    telemetry(
        "tazmer_gpu_fan_speed_ratio", "Fan speed of the GPU, 0 to 1.", [](const GpuSnapshot& g) {
            // Percent becomes a ratio, so 55 is written as 0.55.
            return g.fan_percent ? std::optional<double>(*g.fan_percent / 100.0) : std::nullopt;
        });
    telemetry("tazmer_gpu_power_watts", "Power drawn by the GPU.",
              [](const GpuSnapshot& g) { return g.power_watts; });
    telemetry("tazmer_gpu_core_clock_hertz", "Core clock of the GPU.",
              [](const GpuSnapshot& g) { return g.core_clock_hertz; });

    w.family("tazmer_shares_found_total", "counter", "Shares found by all GPUs.");
    w.sample("tazmer_shares_found_total", {}, s.shares_found);
    w.family("tazmer_shares_dropped_total", "counter", "Found shares never sent, by reason.");
    // Seeding every known reason with 0 makes its series appear before the first drop. The
    // snapshot's counts then overwrite these and add any other reason, and the map writes them in
    // key order, not in kDropReasons order.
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
    // Unlike the telemetry families, this family's HELP and TYPE lines are left out entirely until
    // the pool has sent a line.
    if (s.pool.last_line_unix) {
        w.family("tazmer_pool_last_line_timestamp_seconds", "gauge",
                 "Unix time of the last line from the pool.");
        w.sample("tazmer_pool_last_line_timestamp_seconds", {}, *s.pool.last_line_unix);
    }
    return w.take();
}

}  // namespace tazmer::api
