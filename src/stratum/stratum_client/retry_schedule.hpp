#pragma once
// How long a client waits before its next attempt on a pool. Thousands of rigs that lose
// a pool together must not come back in lockstep: the wait doubles after each failure up
// to a cap, and each wait is drawn at random between half and all of its nominal length.
// The random source is given, so the schedule is exact under test and can be replayed
// for many simulated rigs.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tazmer::stratum {

// Uniform over all 64-bit values: the schedule's only randomness.
using RandomSource = std::function<std::uint64_t()>;

struct RetrySchedule {
    // The nominal wait before the first retry; it doubles up to `cap`.
    std::chrono::milliseconds base{std::chrono::seconds(2)};
    std::chrono::milliseconds cap{std::chrono::seconds(60)};
};

// The nominal wait before retry number `retry` (1 for the first) since the last reset:
// base * 2^(retry - 1), but never above the cap.
std::chrono::milliseconds nominal_wait(const RetrySchedule& schedule, unsigned retry);

// A wait between half of `nominal` (rounded up) and all of it, chosen by `random`.
std::chrono::milliseconds jittered_wait(std::chrono::milliseconds nominal, std::uint64_t random);

// The schedule's position: each wait taken moves it on; a connection that worked for
// long enough resets it.
class RetryBackoff {
  public:
    RetryBackoff(RetrySchedule schedule, RandomSource random);

    // The wait before the next attempt; the one after it will be nominally twice as long.
    std::chrono::milliseconds next_wait();
    void reset() { retries_ = 0; }
    // Waits taken since the last reset.
    unsigned retries() const { return retries_; }

  private:
    RetrySchedule schedule_;
    RandomSource random_;
    unsigned retries_ = 0;
};

}  // namespace tazmer::stratum
