/*
 * Checks spawn_with_started: it builds a task from a factory that receives a Started handle, and
 * the starter's awaitable completes as soon as the task calls notify or ends, whichever comes
 * first, while the task itself keeps running. A task or factory that fails is logged at error
 * level on the root target as "<name> task failed: <what>"; a plain return logs nothing. The
 * starter is driven through a future on a two-worker Runtime, and channels with room for one value
 * hold the task at chosen points.
 */
#include "runtime/started.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace tazmer {
namespace {

using namespace std::chrono_literals;
using Gate = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
using testing::LogCapture;
using testing::LogLine;

// The future becomes ready when the starter completes, which lets the test tell how far the task
// had got at that moment.
template <typename Factory>
std::future<void> start(Runtime& runtime, Factory factory) {
    return asio::co_spawn(runtime.executor(),
                          spawn_with_started(runtime.executor(), std::move(factory), "probe"),
                          asio::use_future);
}

TEST(StartedHandshake, StarterWaitsForTheReportAndTheTaskRunsOn) {
    Runtime runtime(2);
    // Each channel parks the task on async_receive until the test calls try_send, which places the
    // report and the task's end at known points.
    auto before_report = std::make_shared<Gate>(runtime.executor(), 1);
    auto after_report = std::make_shared<Gate>(runtime.executor(), 1);
    std::promise<void> finished;
    auto task_finished = finished.get_future();

    // Captures live in the factory: the starter must keep it alive while the task runs.
    auto started = start(
        runtime, [before_report, after_report, &finished](Started report) -> asio::awaitable<void> {
            co_await before_report->async_receive(asio::use_awaitable);
            report.notify();
            report.notify();  // a second report is harmless
            co_await after_report->async_receive(asio::use_awaitable);
            finished.set_value();
        });

    // The task is still waiting on the first channel and has not reported, so the starter must
    // still be pending after 200ms.
    EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout);
    before_report->try_send(asio::error_code{}, 0);
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    started.get();

    // The starter has returned but the task is still parked on the second channel: completing the
    // starter does not wait for the task to end.
    EXPECT_EQ(task_finished.wait_for(0s), std::future_status::timeout);
    after_report->try_send(asio::error_code{}, 0);
    EXPECT_EQ(task_finished.wait_for(5s), std::future_status::ready);
}

// In every case the starter returns without a report; only the two failures are logged.
TEST(StartedHandshake, StarterReturnsWhenTheTaskEndsWithoutReporting) {
    using Factory = std::function<asio::awaitable<void>(Started)>;
    const auto failure = [](std::string message) {
        return std::vector<LogLine>{
            {spdlog::level::err, std::string(logging::kRootTarget), std::move(message)}};
    };
    const struct {
        std::string name;
        Factory factory;
        std::vector<LogLine> logged;
    } cases[] = {
        {"task throws",
         [](Started) -> asio::awaitable<void> {
             throw std::runtime_error("no pool configured");
             co_return;
         },
         failure("probe task failed: no pool configured")},
        {"task returns", [](Started) -> asio::awaitable<void> { co_return; }, {}},
        {"factory throws",
         [](Started) -> asio::awaitable<void> { throw std::logic_error("factory failed"); },
         failure("probe task failed: factory failed")},
    };
    LogCapture& log = LogCapture::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        {
            // A fresh runtime for each case means its destructor joins the workers before the
            // logged lines are compared.
            Runtime runtime(2);
            auto started = start(runtime, c.factory);
            ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
            started.get();
            // The completion handler may log just after the starter was released.
            for (int i = 0; i < 500 && log.lines() != c.logged; ++i) {
                std::this_thread::sleep_for(10ms);
            }
        }  // workers joined: nothing more can be logged for this case
        EXPECT_EQ(log.lines(), c.logged);
    }
}

}  // namespace
}  // namespace tazmer
