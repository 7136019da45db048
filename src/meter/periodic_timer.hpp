#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace tazmer::meter {

// A tick source whose deadlines are fixed multiples of the period from its creation, so
// ticks missed while the owner was busy come back to back instead of drifting. The first
// tick is due at once. A cancelled wait keeps its deadline for the next wait.
class PeriodicTimer {
  public:
    using Clock = std::chrono::steady_clock;

    PeriodicTimer(const asio::any_io_executor& executor, Clock::duration period)
        : timer_(executor), period_(period), deadline_(Clock::now()) {}

    asio::awaitable<void> tick() {
        timer_.expires_at(deadline_);
        co_await timer_.async_wait(asio::use_awaitable);
        deadline_ += period_;
    }

    // The same wait as an asynchronous operation for any completion token. It leaves the
    // deadline alone: call advance() once it completed without error.
    template <class CompletionToken>
    auto async_tick(CompletionToken&& token) {
        timer_.expires_at(deadline_);
        return timer_.async_wait(std::forward<CompletionToken>(token));
    }
    void advance() { deadline_ += period_; }
    // Ends a pending wait early with operation_aborted; the deadline stays.
    void cancel() { timer_.cancel(); }

    // True when the next tick is already due, so a caller can prefer it without waiting.
    bool due(Clock::time_point now = Clock::now()) const { return now >= deadline_; }

    // Takes a due tick without waiting; false when it is not due yet.
    bool try_tick(Clock::time_point now = Clock::now()) {
        if (!due(now)) return false;
        deadline_ += period_;
        return true;
    }

  private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point deadline_;
};

}  // namespace tazmer::meter
