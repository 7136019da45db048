#include "main/startup.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tazmer {

asio::awaitable<void> startup_sequence(const Cli&) {
    // Until the miner is wired in: wait forever, as the real sequence does.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

}  // namespace tazmer
