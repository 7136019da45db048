#include "meter/periodic_timer.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace tazmer::meter {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimerTest, FirstTickIsImmediateAndMissedTicksComeBackToBack) {
    asio::io_context context;
    std::chrono::steady_clock::duration first{}, missed{};
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            PeriodicTimer timer(co_await asio::this_coro::executor, 200ms);
            auto t0 = std::chrono::steady_clock::now();
            co_await timer.tick();
            first = std::chrono::steady_clock::now() - t0;
            std::this_thread::sleep_for(900ms);  // busy: four ticks are missed
            auto t1 = std::chrono::steady_clock::now();
            for (int i = 0; i < 4; ++i) co_await timer.tick();
            missed = std::chrono::steady_clock::now() - t1;
            // The next one is on the original schedule again, not a period after now.
            EXPECT_FALSE(timer.due());
        },
        asio::detached);
    context.run();
    EXPECT_LT(first, 100ms);
    // Spaced a period apart they would take 800 ms.
    EXPECT_LT(missed, 150ms);
}

TEST(PeriodicTimerTest, TryTickTakesOnlyADueTick) {
    asio::io_context context;
    PeriodicTimer timer(context.get_executor(), 10s);
    EXPECT_TRUE(timer.try_tick());
    EXPECT_FALSE(timer.try_tick());
    EXPECT_TRUE(timer.try_tick(std::chrono::steady_clock::now() + 10s));
}

}  // namespace
}  // namespace tazmer::meter
