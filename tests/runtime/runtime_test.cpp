#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "runtime/spawn_logged.hpp"
#include "runtime/started.hpp"

namespace tazmer {
namespace {

using namespace std::chrono_literals;
using Gate = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

TEST(Runtime, BlockOnRunsTheTaskOnAWorkerAndHandsBackItsOutcome) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.worker_count(), 2u);
    const auto caller = std::this_thread::get_id();
    const auto ran_on = runtime.block_on(
        []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    EXPECT_NE(ran_on, caller);
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
        throw std::runtime_error("start-up failed");
        co_return 0;
    }()),
                 std::runtime_error);
    EXPECT_EQ(Runtime(0).worker_count(), 1u);
}

TEST(SpawnLogged, ReportsAnEscapingExceptionOnceWhenTheTaskEnds) {
    const struct {
        std::string name;
        std::function<asio::awaitable<void>()> task;
        std::vector<std::string> reports;
    } cases[] = {
        {"returns", []() -> asio::awaitable<void> { co_return; }, {}},
        {"throws after a suspension",
         []() -> asio::awaitable<void> {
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
        io.run();
        EXPECT_EQ(reports, c.reports);
    }
}

// Collects formatted records; readable while other threads log.
class StringSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

  private:
    std::string text_;
};

// Captures what the root target logs during one test.
class RootLogCapture {
  public:
    RootLogCapture()
        : logger_(logging::get(logging::kRootTarget)), sink_(std::make_shared<StringSink>()) {
        sink_->set_pattern("%l %n > %v");
        logger_.sinks().push_back(sink_);
    }
    ~RootLogCapture() { logger_.sinks().pop_back(); }
    std::string text() { return sink_->text(); }

  private:
    spdlog::logger& logger_;
    std::shared_ptr<StringSink> sink_;
};

template <typename Factory>
std::future<void> start(Runtime& runtime, Factory factory) {
    return asio::co_spawn(runtime.executor(),
                          spawn_with_started(runtime.executor(), std::move(factory), "probe"),
                          asio::use_future);
}

TEST(StartedHandshake, StarterWaitsForTheReportAndTheTaskRunsOn) {
    Runtime runtime(2);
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

    EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout);
    before_report->try_send(asio::error_code{}, 0);
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    started.get();

    EXPECT_EQ(task_finished.wait_for(0s), std::future_status::timeout);
    after_report->try_send(asio::error_code{}, 0);
    EXPECT_EQ(task_finished.wait_for(5s), std::future_status::ready);
}

TEST(StartedHandshake, StarterReturnsWhenTheTaskEndsWithoutReporting) {
    using Factory = std::function<asio::awaitable<void>(Started)>;
    const struct {
        std::string name;
        Factory factory;
        std::string logged;
    } cases[] = {
        {"task throws",
         [](Started) -> asio::awaitable<void> {
             throw std::runtime_error("no pool configured");
             co_return;
         },
         "error tazmer_oremill > probe task failed: no pool configured\n"},
        {"task returns", [](Started) -> asio::awaitable<void> { co_return; }, ""},
        {"factory throws",
         [](Started) -> asio::awaitable<void> { throw std::logic_error("factory failed"); },
         "error tazmer_oremill > probe task failed: factory failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RootLogCapture log;
        {
            Runtime runtime(2);
            auto started = start(runtime, c.factory);
            ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
            started.get();
            // The completion handler may log just after the starter was released.
            for (int i = 0; i < 500 && log.text() != c.logged; ++i) {
                std::this_thread::sleep_for(10ms);
            }
        }  // workers joined: nothing logs while the capture goes away
        EXPECT_EQ(log.text(), c.logged);
    }
}

}  // namespace
}  // namespace tazmer
