// The watchdog of a live connection (write stall, subscription deadline, work timeout)
// and, on a backup, the probes that find the primary back.

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <utility>

#include "runtime/spawn_logged.hpp"
#include "stratum/stratum_client/client_connection_state.hpp"
#include "stratum/stratum_client/stratum_client.hpp"

namespace tazmer::stratum {

using client_detail::kNoThrow;
using client_detail::log;
using client_detail::log_task_failure;
using client_detail::write;

asio::awaitable<void> StratumClient::watch_connection(std::shared_ptr<StratumClient> self,
                                                      std::weak_ptr<LiveConnection> connection,
                                                      std::size_t pool_index) {
    const auto& config = self->config_;
    const auto work_timeout = config.work_timeout;
    const auto write_stall = config.timings.write_stall;
    auto shortest = std::min(config.timings.subscription_reply, write_stall);
    if (work_timeout.count() > 0) shortest = std::min(shortest, work_timeout);
    if (pool_index != 0) shortest = std::min(shortest, self->probe_interval());
    const auto period = std::clamp<std::chrono::milliseconds>(
        shortest / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
    const std::string pool = config.pools[pool_index].display();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(kNoThrow);
        self->report_dropped_submits();
        auto live = connection.lock();
        if (!live || live->closed) co_return;  // gone, or ended by the probe or a stop
        const auto now = std::chrono::steady_clock::now();
        // A write that makes no progress would otherwise hold every share behind it for
        // good; the reader goes on meanwhile, so new work is not held up.
        if (live->write_started && now - *live->write_started >= write_stall) {
            const double seconds = std::chrono::duration<double>(write_stall).count();
            live->ended_because = fmt::format("the pool stopped reading for {:g} s", seconds);
            write(self->policy_.fault(
                FailoverPolicy::Fault::kWriteStall, pool_index, spdlog::level::err,
                *live->ended_because,
                fmt::format("Pool stopped reading for {:g} s, closing the connection", seconds)));
            live->close();
            co_return;
        }
        if (live->subscription_deadline && now >= *live->subscription_deadline) {
            live->ended_because = timed_out(ConnectStep::kSubscriptionReply).text;
            live->close();
            co_return;
        }
        if (live->last_line && work_timeout.count() > 0 && now - *live->last_line >= work_timeout) {
            const double seconds = std::chrono::duration<double>(work_timeout).count();
            live->ended_because = fmt::format("no line for {:g} s", seconds);
            write(self->policy_.fault(
                FailoverPolicy::Fault::kWorkTimeout, pool_index, spdlog::level::warn,
                *live->ended_because,
                fmt::format("No line from pool({}) for {:g} s, reconnecting", pool, seconds)));
            live->close();
            co_return;
        }
        if (pool_index == 0 || !live->last_line || live->probing || now < self->next_probe_at_) {
            continue;
        }
        // Beside this loop: a probe may take the connect, handshake and subscription
        // limits, and the deadlines above must not wait for it.
        self->next_probe_at_ = now + self->probe_interval();
        live->probing = true;
        spawn_logged(self->strand_, probe_primary(self, connection), "primary probe",
                     log_task_failure);
    }
}

asio::awaitable<void> StratumClient::probe_primary(std::shared_ptr<StratumClient> self,
                                                   std::weak_ptr<LiveConnection> connection) {
    // The probe goes as far as a real return would, through the subscription, so a
    // primary behind a proxy that accepts but whose pool is dead does not pull the miner
    // off a working backup; it closes once subscribed. Mining on the backup goes on.
    auto probe = co_await self->open_stream(0);
    std::optional<std::string> failure;
    if (auto* error = std::get_if<ConnectError>(&probe.value)) {
        failure = error->text;
    } else if (auto* tcp = std::get_if<std::shared_ptr<PoolSession<TcpPoolStream>>>(&probe.value)) {
        auto session = std::move(*tcp);
        failure = co_await self->probe_subscription(std::move(session));
    } else {
        auto session =
            std::get<std::shared_ptr<PoolSession<TlsPoolStream>>>(std::move(probe.value));
        failure = co_await self->probe_subscription(std::move(session));
    }
    if (failure) {
        log().debug("Probe of pool({}) failed: {}", self->config_.pools.front().display(),
                    *failure);
    }
    auto live = connection.lock();
    if (!live) co_return;
    live->probing = false;
    if (failure || live->closed) co_return;
    live->back_to_primary = true;
    live->close();
}

template <class Stream>
asio::awaitable<std::optional<std::string>> StratumClient::probe_subscription(
    std::shared_ptr<PoolSession<Stream>> session) {
    // Closing the stream is what bounds the wait: a TLS read is never cancelled midway.
    auto deadline =
        std::make_shared<asio::steady_timer>(strand_, config_.timings.subscription_reply);
    auto timed_out_flag = std::make_shared<bool>(false);
    deadline->async_wait([session, timed_out_flag](asio::error_code ec) {
        if (ec) return;
        *timed_out_flag = true;
        session->close();
    });
    auto outcome = co_await subscribe(*session, nullptr, false);
    deadline->cancel();
    session->close();
    if (*timed_out_flag) co_return timed_out(ConnectStep::kSubscriptionReply).text;
    if (auto* reason = std::get_if<std::string>(&outcome)) co_return *reason;
    co_return std::nullopt;
}

}  // namespace tazmer::stratum
