#pragma once
// Hash-rate meter: the mining task adds nonce counts, a one-second task turns them into
// samples, and two windows of 8 and 64 samples give the "[5s]" and "[1m]" rates.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "meter/rolling_average.hpp"

namespace tazmer::meter {

using Clock = std::chrono::steady_clock;

// Hashes per second for `hashes` counted between two clock readings, as a whole number of
// thousands: (hashes / ms) * 1000. Empty when the span cannot be measured (the clock went
// back, or less than a millisecond passed). Saturates rather than wrapping.
std::optional<std::uint64_t> rate_per_second(std::uint64_t hashes, Clock::time_point last,
                                             Clock::time_point now);

class Meter : public std::enable_shared_from_this<Meter> {
  public:
    static std::shared_ptr<Meter> create();

    // Starts the sampling task unless it runs already; returns once it runs.
    asio::awaitable<void> start();
    // Ends sampling; the task notices at its next tick. The rates keep their last values.
    void stop();
    bool running() const { return running_.load(); }

    // Counts searched nonces; ignored while the meter is not running.
    void add(std::uint64_t count);

    double get_rate_5s() const;
    double get_rate_1m() const;

    // The rate with two decimals and a unit from " H/s" to " PH/s". The unit is chosen
    // on the unrounded value, so 999.999 reads "1000.00 H/s". The decimals are the
    // correctly rounded value of the double; an exact tie (0.125) goes to the even digit.
    static std::string format(double rate);

    // One sampling step: takes the accumulated count and, when the span since `last` is
    // measurable, pushes its rate into both windows and moves `last` to `now`. A skipped
    // step drops the count and keeps `last`. True when a sample was pushed.
    bool sample(Clock::time_point& last, Clock::time_point now);

  private:
    Meter() = default;
    asio::awaitable<void> run();

    mutable std::shared_mutex rate_5s_mutex_;
    RollingAverage<8> rate_5s_;
    mutable std::shared_mutex rate_1m_mutex_;
    RollingAverage<64> rate_1m_;
    std::atomic<std::uint64_t> accumulated_{0};
    std::atomic<bool> running_{false};
};

}  // namespace tazmer::meter
