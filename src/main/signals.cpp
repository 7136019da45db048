#include "main/signals.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <string>

#include "logging/logging.hpp"
#include "runtime/spawn_logged.hpp"
#include "runtime/started.hpp"
#include "test_env/duration_override.hpp"

namespace tazmer {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kRootTarget);
    return logger;
}

asio::awaitable<void> shutdown_task(Started started, std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<miner::Miner> miner) {
    started.notify();
    for (;;) {
        auto [error, number] =
            co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;
        if (number != SIGHUP) break;
        // Service managers send it on reload; there is nothing to reload.
        log().info("SIGHUP ignored: SIGINT, SIGQUIT or SIGTERM ends the miner");
    }
    // The set stays registered until the exit, so further signals are caught and ignored.
    log().info("shutdowning...");
    // The grace period runs from here whatever the pool, the network or the GPUs do: the
    // stop goes on beside it and the exit does not wait for it.
    auto executor = co_await asio::this_coro::executor;
    spawn_logged(executor, miner->stop(), "stopping the miner",
                 [](const std::string& text) { log().error("{}", text); });
    asio::steady_timer grace(executor, shutdown_grace());
    co_await grace.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    log().info("goodbye");
    exit_process(0);
}

}  // namespace

std::chrono::milliseconds shutdown_grace() {
    return test_duration_override("TAZMER_TEST_GRACE_MS").value_or(kShutdownGrace);
}

asio::awaitable<std::error_code> handle_signals(std::shared_ptr<miner::Miner> miner) {
    auto executor = co_await asio::this_coro::executor;
    auto signals = std::make_shared<asio::signal_set>(executor);
    std::error_code error;
    for (int number : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
        signals->add(number, error);
        if (error) co_return error;
    }
    auto task = [signals, miner = std::move(miner)](Started started) {
        return shutdown_task(std::move(started), signals, miner);
    };
    co_await spawn_with_started(executor, std::move(task), "shutdown");
    log().debug("install signals handle");
    co_return std::error_code{};
}

}  // namespace tazmer
