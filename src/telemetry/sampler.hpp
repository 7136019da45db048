#pragma once
// Reads telemetry on a thread of its own, away from the mining path: a slow or hung sensor
// read delays only the next reading, never a launch or a share.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/gpu_reading.hpp"
#include "telemetry/telemetry_source.hpp"

namespace tazmer::telemetry {

inline constexpr std::chrono::milliseconds kTelemetryPeriod{5000};

// kTelemetryPeriod, or the milliseconds of TAZMER_TEST_TELEMETRY_MS where set to a
// positive whole number (tests only).
std::chrono::milliseconds telemetry_period();

class TelemetrySampler {
  public:
    using Clock = std::chrono::steady_clock;

    struct Snapshot {
        // One per GPU, in the order of the addresses; all empty before the first sample.
        std::vector<GpuReading> readings;
        std::optional<Clock::time_point> taken;  // when the latest sample was taken
        std::uint64_t samples = 0;               // samples taken so far
    };
    // Called on the sampling thread after each sample; exceptions it throws are dropped.
    using Listener = std::function<void(const Snapshot&)>;
    using Now = std::function<Clock::time_point()>;

    // `source` must not be null. `pci_addresses` has one entry per GPU ("" where unknown).
    TelemetrySampler(std::unique_ptr<TelemetrySource> source,
                     std::vector<std::string> pci_addresses, Clock::duration period,
                     Listener listener = {}, Now now = &Clock::now);
    ~TelemetrySampler();
    TelemetrySampler(const TelemetrySampler&) = delete;
    TelemetrySampler& operator=(const TelemetrySampler&) = delete;

    // Starts the thread unless it runs: a sample at once, then one every period.
    void start();
    // Ends the thread without waiting out the period; a read in progress finishes first.
    void stop();

    // Takes one sample on the caller's thread (safe beside the sampling thread).
    void sample_once();

    // The latest readings; safe from any thread.
    Snapshot snapshot() const;

  private:
    void run(std::stop_token stop);

    std::unique_ptr<TelemetrySource> source_;
    const std::vector<std::string> pci_addresses_;
    const Clock::duration period_;
    const Listener listener_;
    const Now now_;

    std::mutex source_mutex_;  // one read at a time
    mutable std::mutex snapshot_mutex_;
    Snapshot snapshot_;

    std::mutex wait_mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace tazmer::telemetry
