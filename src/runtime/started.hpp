#pragma once
// The started handshake of long-lived tasks: the starter spawns the task and waits until
// the task reports that it runs, or until the task is gone without having reported.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "runtime/spawn_logged.hpp"

namespace tazmer {

// The sending end of a one-shot "started" channel. Dropping it unsent (the task ended or
// failed first) closes the channel, which releases the starter as well.
class Started {
  public:
    // The message is empty; the monostate only sidesteps Asio 1.22's ambiguous traits for
    // a channel of plain void(error_code).
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::monostate)>;

    explicit Started(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Started(Started&& other) noexcept : channel_(std::move(other.channel_)) {}
    Started& operator=(Started&& other) noexcept;
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started();

    // Sends the empty "started" message; later calls do nothing.
    void notify();

  private:
    std::shared_ptr<Channel> channel_;
};

namespace detail {
// At ERROR on the root target.
void log_task_failure(const std::string& text);
}  // namespace detail

// Spawns `task_factory(Started)` (which returns asio::awaitable<void>) on `executor` and
// waits for its handshake. The factory is kept alive until the task ends, so a capturing
// lambda coroutine is safe. An exception escaping the task is logged at ERROR with `name`.
template <typename TaskFactory>
asio::awaitable<void> spawn_with_started(asio::any_io_executor executor, TaskFactory task_factory,
                                         std::string name) {
    auto channel = std::make_shared<Started::Channel>(executor, 1);
    auto factory = std::make_shared<TaskFactory>(std::move(task_factory));
    const std::string what = name + " task";
    try {
        // The report holds the factory until the task ends.
        spawn_logged(executor, (*factory)(Started(channel)), what,
                     [factory](const std::string& text) { detail::log_task_failure(text); });
    } catch (...) {
        detail::log_task_failure(task_failure_text(what, std::current_exception()));
        co_return;
    }
    // Either the message or channel_closed: both mean start-up may go on.
    co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace tazmer
