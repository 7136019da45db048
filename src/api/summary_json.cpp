/*
 * Builds the JSON body of the summary from one MinerSnapshot. It uses ordered_json, so keys come
 * out in the order they are written here. Each GPU becomes one object in the "gpus" array, and
 * figures with no value yet become null rather than zero.
 */
#include "api/summary_json.hpp"

#include <nlohmann/json.hpp>

namespace tazmer::api {
namespace {

// A set optional becomes its value and an empty one becomes JSON null, so a missing reading never
// shows as 0.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string summary_json(const MinerSnapshot& s) {
    nlohmann::ordered_json dropped = nlohmann::ordered_json::object();
    // Every reason in kDropReasons is first written as 0, so each one appears even when nothing
    // was dropped for it. The next loop then overwrites these with the real counts, and a reason
    // missing from kDropReasons is appended after them.
    for (const char* reason : kDropReasons) dropped[reason] = 0;
    for (const auto& [reason, count] : s.shares_dropped) dropped[reason] = count;

    nlohmann::ordered_json gpus = nlohmann::ordered_json::array();
    for (const GpuSnapshot& gpu : s.gpus) {
        // An empty pci_bus string is written as null, the same way the unset optionals are.
        gpus.push_back({{"index", gpu.index},
                        {"name", gpu.name},
                        {"state", gpu.state},
                        {"hashrate", {{"5s", gpu.rate_5s}, {"1m", gpu.rate_1m}}},
                        {"hashes", gpu.hashes},
                        {"shares", gpu.shares},
                        {"hardware_errors", gpu.hardware_errors},
                        {"hits_lost", gpu.hits_lost},
                        {"pci_bus", gpu.pci_bus.empty() ? nlohmann::ordered_json(nullptr)
                                                        : nlohmann::ordered_json(gpu.pci_bus)},
                        {"temperature_celsius", or_null(gpu.temperature_celsius)},
                        {"fan_percent", or_null(gpu.fan_percent)},
                        {"power_watts", or_null(gpu.power_watts)},
                        {"core_clock_hertz", or_null(gpu.core_clock_hertz)}});
    }

    // dump(-1) writes compact JSON, with no indentation and no newlines.
    const nlohmann::ordered_json body = {
        {"version", s.version},
        {"uptime_s", s.uptime_s},
        {"pool",
         {{"address", s.pool.address},
          {"connected", s.pool.connected},
          {"tls", s.pool.tls},
          {"job_request_id", or_null(s.pool.job_request_id)},
          {"last_line_unix", or_null(s.pool.last_line_unix)},
          {"last_line_age_s", or_null(s.pool.last_line_age_s)}}},
        {"hashrate", {{"5s", s.rate_5s}, {"1m", s.rate_1m}}},
        {"shares",
         {{"found", s.shares_found}, {"submitted", s.shares_submitted}, {"dropped", dropped}}},
        {"hardware_errors", s.hardware_errors},
        {"pool_reconnects", s.pool_reconnects},
        {"pool_switches", s.pool_switches},
        {"power_watts", or_null(s.power_watts)},
        {"hashes_per_joule", or_null(s.hashes_per_joule)},
        {"gpus", gpus}};
    // Replace rather than throw on invalid UTF-8 in a device name.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tazmer::api
