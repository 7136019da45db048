#pragma once
// A plain copy of the miner's figures at one moment: everything the HTTP API shows. The
// API reads only this, so it never holds a lock of the Miner while it writes a response.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tazmer::api {

struct PoolSnapshot {
    std::string address;
    bool connected = false;
    bool tls = false;
    // The request id of the job being mined; empty before the first job.
    std::optional<std::uint32_t> job_request_id;
    // Unix time (seconds) of the last line the pool sent; empty before the first one.
    std::optional<std::int64_t> last_line_unix;
    // Seconds since that line, by the miner's clock (a browser's may be off).
    std::optional<std::int64_t> last_line_age_s;
};

// Every state a GPU can be in (README, "GPU health"). /metrics lists each of them per GPU,
// so a scraper sees a series before a GPU first enters it; `fault` marks the states in
// which a GPU does not mine because something went wrong.
struct GpuStateInfo {
    const char* name;
    bool fault;
};
inline constexpr GpuStateInfo kGpuStates[] = {
    {"starting", false}, {"not started", true}, {"paused", false},
    {"mining", false},   {"down", true},        {"too hot", false},
};

struct GpuSnapshot {
    std::uint32_t index = 0;
    std::string name;
    std::string state;  // one of kGpuStates
    double rate_5s = 0;
    double rate_1m = 0;
    std::uint64_t hashes = 0;
    std::uint64_t shares = 0;
    std::uint64_t hardware_errors = 0;
    std::uint64_t hits_lost = 0;  // found, but not held by a launch's result store
    std::string pci_bus{};        // "0000:03:00.0"; empty when unknown
    // The latest telemetry; each empty where the GPU or its driver does not report it.
    std::optional<double> temperature_celsius{};
    std::optional<double> fan_percent{};
    std::optional<double> power_watts{};
    std::optional<std::uint64_t> core_clock_hertz{};
};

// The reasons a found share is dropped; always listed, even at zero, so a scraper sees
// the series before the first drop.
inline constexpr const char* kDropReasons[] = {"queue_full", "earlier_connection", "unknown_job"};

struct MinerSnapshot {
    std::string version;
    std::uint64_t uptime_s = 0;
    PoolSnapshot pool;
    double rate_5s = 0;  // hashes per second over all GPUs
    double rate_1m = 0;
    std::uint64_t shares_found = 0;
    std::uint64_t shares_submitted = 0;
    std::map<std::string, std::uint64_t> shares_dropped;  // reason -> count
    std::uint64_t hardware_errors = 0;
    std::uint64_t pool_reconnects = 0;
    std::uint64_t pool_switches = 0;
    std::vector<GpuSnapshot> gpus;
    // Set only when every GPU reports its power.
    std::optional<double> power_watts;
    std::optional<double> hashes_per_joule;  // of the 5 s rate
};

// Called on the server's threads, concurrently with mining: it must only copy.
using SnapshotSource = std::function<MinerSnapshot()>;

}  // namespace tazmer::api
