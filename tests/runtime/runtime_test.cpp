/*
 * Checks that Runtime runs a coroutine on one of its own worker threads and gives its value, or
 * rethrows its exception, to the blocking caller, and that a request for zero workers still yields
 * one. It also checks that spawn_logged reports an exception escaping a spawned task through the
 * given sink, naming the task, and reports nothing when the task returns.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/spawn_logged.hpp"

namespace tazmer {
namespace {

TEST(Runtime, BlockOnRunsTheTaskOnAWorkerAndHandsBackItsOutcome) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.worker_count(), 2u);
    const auto caller = std::this_thread::get_id();
    // The id comes from inside the coroutine, so differing from the caller's id shows block_on
    // hands the task to a worker instead of running it inline.
    const auto ran_on = runtime.block_on(
        []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    EXPECT_NE(ran_on, caller);
    // The exception thrown inside the coroutine reaches the block_on caller with its own type.
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
        throw std::runtime_error("start-up failed");
        co_return 0;
    }()),
                 std::runtime_error);
    // A count of zero is raised to one, so a runtime always has a thread to run tasks on.
    EXPECT_EQ(Runtime(0).worker_count(), 1u);
}

// Reports take the form "<name> failed: <what>" for std exceptions and "<name> failed with an
// unknown exception" for any other thrown value.
TEST(SpawnLogged, ReportsAnEscapingExceptionOnceWhenTheTaskEnds) {
    const struct {
        std::string name;
        std::function<asio::awaitable<void>()> task;
        std::vector<std::string> reports;
    } cases[] = {
        {"returns", []() -> asio::awaitable<void> { co_return; }, {}},
        {"throws after a suspension",
         []() -> asio::awaitable<void> {
             // Posting to its own executor suspends the task, so the throw happens on a later
             // resumption and not during the spawn_logged call itself.
             co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
             throw std::runtime_error("socket gone");
         },
         {"reader failed: socket gone"}},
        {"throws a non-std value",
         []() -> asio::awaitable<void> {
             throw 7;
             co_return;
         },
         {"reader failed with an unknown exception"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::vector<std::string> reports;
        spawn_logged(io, c.task(), "reader",
                     [&reports](const std::string& text) { reports.push_back(text); });
        // run returns only after the task has ended, so every report has been made before the
        // comparison.
        io.run();
        EXPECT_EQ(reports, c.reports);
    }
}

}  // namespace
}  // namespace tazmer
