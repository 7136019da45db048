/*
 * Exercises CalculatorStateMachine's blocking transitions across threads. A fresh machine is
 * COMPLETED, and start waits while a search is RUNNING. A stop from RUNNING passes through
 * STOPPING and waits for complete. A search loop that polls is(RUNNING) ends once stop is called.
 * Blocking is shown by a future that is still pending after kStillBlocked.
 */
#include "common/calculator_state_machine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tazmer::engine {
namespace {

using STATUS = CalculatorStateMachine::STATUS;
using namespace std::chrono_literals;

// Long enough for a faulty implementation to run through, short enough to keep tests quick.
constexpr auto kStillBlocked = 50ms;

// Polls up to 200 times with 5 ms sleeps, about one second, then checks once more so a success at
// the last moment still counts.
template <typename Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 200; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

TEST(CalculatorStateMachineTest, StartsCompletedAndStopReturnsAtOnce) {
    CalculatorStateMachine machine;
    EXPECT_TRUE(machine.is(STATUS::COMPLETED));
    machine.stop();
    machine.stop();
    EXPECT_TRUE(machine.is(STATUS::COMPLETED));
}

TEST(CalculatorStateMachineTest, StartWaitsForTheRunningSearchToComplete) {
    CalculatorStateMachine machine;
    machine.start();
    EXPECT_TRUE(machine.is(STATUS::RUNNING));

    // Runs on its own thread because it is expected to block until complete is called.
    auto second = std::async(std::launch::async, [&] { machine.start(); });
    EXPECT_EQ(second.wait_for(kStillBlocked), std::future_status::timeout);

    machine.complete();
    second.get();
    // The waiting start goes ahead after complete, so the machine is RUNNING again.
    EXPECT_TRUE(machine.is(STATUS::RUNNING));
}

TEST(CalculatorStateMachineTest, StopFromRunningWaitsUntilComplete) {
    CalculatorStateMachine machine;
    machine.start();

    auto first = std::async(std::launch::async, [&] { machine.stop(); });
    ASSERT_TRUE(eventually([&] { return machine.is(STATUS::STOPPING); }));
    // A second stop while STOPPING stays STOPPING and waits as well.
    auto second = std::async(std::launch::async, [&] { machine.stop(); });
    EXPECT_EQ(first.wait_for(kStillBlocked), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(kStillBlocked), std::future_status::timeout);
    EXPECT_TRUE(machine.is(STATUS::STOPPING));

    machine.complete();
    first.get();
    second.get();
    EXPECT_TRUE(machine.is(STATUS::COMPLETED));
}

TEST(CalculatorStateMachineTest, SearchThreadSeesStopAndCompletes) {
    CalculatorStateMachine machine;
    machine.start();
    std::atomic<int> launches{0};
    std::thread search([&] {
        while (machine.is(STATUS::RUNNING)) {
            launches.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
        machine.complete();
    });
    ASSERT_TRUE(eventually([&] { return launches.load() > 0; }));
    machine.stop();
    // stop returns only after the search thread has called complete, so the count must not grow
    // afterwards.
    EXPECT_TRUE(machine.is(STATUS::COMPLETED));
    const int after_stop = launches.load();
    search.join();
    EXPECT_EQ(launches.load(), after_stop);
}

}  // namespace
}  // namespace tazmer::engine
