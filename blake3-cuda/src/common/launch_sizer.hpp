#pragma once
// Sizes launches so that each takes about kTargetLaunchTime on any device. A launch is a
// whole number of units (the engine's smallest launch that fills the device once); the
// count follows the measured rate, changing by at most a factor of two per launch so one
// odd measurement (a launch that also built the program, a busy host) cannot swing it far.
//
// 40 ms: long enough that the host's per-launch work and the queue's latency stay a few
// per cent of it, short enough that a job change or stop waits at most a few launches and
// a desktop stays responsive on a card that also drives a display.

#include <chrono>
#include <cstdint>

namespace tazmer::engine {

inline constexpr std::chrono::microseconds kTargetLaunchTime{40'000};

class LaunchSizer {
  public:
    // `unit` nonces per unit; counts stay within [1, max_units].
    LaunchSizer(std::uint64_t unit, std::uint64_t max_units, std::uint64_t initial_units = 1,
                std::chrono::microseconds target = kTargetLaunchTime);

    std::uint64_t coverage() const { return unit * units; }
    std::uint64_t unit_count() const { return units; }
    // The device searched `nonces` in `elapsed` (busy time, not queueing).
    void record(std::uint64_t nonces, std::chrono::microseconds elapsed);
    // A launch of the current size at the measured rate; the target until measured.
    std::chrono::microseconds expected_launch_time() const;

  private:
    std::uint64_t unit;
    std::uint64_t max_units;
    std::uint64_t units;
    std::chrono::microseconds target;
    double nonces_per_us = 0;  // smoothed; 0 until the first measurement
};

}  // namespace tazmer::engine
