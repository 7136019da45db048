/*
 * Opens a pool connection step by step, racing each step against a steady timer with the ||
 * awaitable operator, so whichever finishes first decides the result and the other is cancelled.
 * connect_to_pool either parses the host as an IP address or resolves it through resolve_until,
 * then tries the endpoints in order against the same deadline. A connected socket gets keep-alive
 * options before it is returned. tls_handshake prepares the stream, races the handshake against
 * its own timeout, and then checks the recorded rejection reason and the optional pin. Failures
 * come back as ConnectError values instead of exceptions.
 */
#include "stratum/stratum_client/pool_connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <vector>

namespace tazmer::stratum {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// A completion token that returns the error code inside a tuple instead of throwing, so timeouts
// and failures can become ConnectError values.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

using ResolveChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, tcp::resolver::results_type)>;

struct Resolved {
    std::vector<tcp::endpoint> endpoints;
};

// The resolver's work runs on a background thread and cannot be interrupted, so a hung
// lookup is left to finish into a channel that nobody reads any more.
asio::awaitable<std::variant<Resolved, ConnectError>> resolve_until(
    const PoolAddress& pool, std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    // Capacity 1 lets the late handler deposit its result without a receiver. The shared_ptr keeps
    // the channel alive for that handler, and the handler also holds the resolver, so the lookup
    // outlives this coroutine.
    auto channel = std::make_shared<ResolveChannel>(executor, 1);
    auto resolver = std::make_shared<tcp::resolver>(executor);
    resolver->async_resolve(
        pool.host, std::to_string(pool.port), tcp::resolver::numeric_service,
        [channel, resolver](asio::error_code ec, tcp::resolver::results_type results) {
            // try_send never waits: if nobody receives any more, the value stays in the buffer and
            // is released with the channel.
            channel->try_send(ec, std::move(results));
        });

    asio::steady_timer timer(executor, deadline);
    auto receiving = channel->async_receive(kNoThrow);
    auto waiting = timer.async_wait(kNoThrow);
    // Index 0 means the lookup answered first; index 1 means the deadline passed first.
    auto outcome = co_await (std::move(receiving) || std::move(waiting));
    // A resolution timeout is reported as a connect timeout, because resolution and connect share
    // one deadline in connect_to_pool.
    if (outcome.index() == 1) co_return timed_out(ConnectStep::kConnect);
    auto [ec, results] = std::get<0>(std::move(outcome));
    if (ec) co_return ConnectError{"name not resolved: " + ec.message()};
    Resolved resolved;
    for (const auto& entry : results) resolved.endpoints.push_back(entry.endpoint());
    // A lookup that succeeds but yields no addresses still fails here, so connect_to_pool never
    // gets an empty endpoint list.
    if (resolved.endpoints.empty()) co_return ConnectError{"name not resolved: no address"};
    co_return resolved;
}

// A refused connection gets a short fixed text; any other error carries the library's message.
ConnectError connect_error(const asio::error_code& ec) {
    if (ec == asio::error::connection_refused) return {"connection refused"};
    return {"connect failed: " + ec.message()};
}

// With these values, a dead idle path is noticed after 60 + 10 * 6 = 120 seconds.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

void enable_keep_alive(tcp::socket& socket) {
    // Best effort: a platform without these knobs keeps its own keep-alive defaults.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(
        asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveIdleSeconds),
        ignored);
    socket.set_option(
        asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveIntervalSeconds),
        ignored);
    socket.set_option(
        asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(kKeepAliveProbes), ignored);
    // Keep-alive stays silent while sent data waits for its acknowledgement, so a path
    // that dies under unacknowledged shares would go unnoticed; this gives such data the
    // same budget as an idle path.
    constexpr int budget_ms =
        (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;
    // TCP_USER_TIMEOUT takes milliseconds: (60 + 10 * 6) * 1000 = 120000.
    socket.set_option(
        asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(budget_ms), ignored);
}

}  // namespace

// The subscription case breaks out of the switch, so any value not listed also yields the
// subscription text.
ConnectError timed_out(ConnectStep step) {
    switch (step) {
        case ConnectStep::kConnect:
            return {"timed out (connect)"};
        case ConnectStep::kTlsHandshake:
            return {"timed out (TLS handshake)"};
        case ConnectStep::kSubscriptionReply:
            break;
    }
    return {"timed out (subscription reply)"};
}

asio::awaitable<ConnectResult> connect_to_pool(const PoolAddress& pool,
                                               std::chrono::milliseconds timeout) {
    const auto executor = co_await asio::this_coro::executor;
    // The deadline is computed once and bounds both resolution and connect, so a slow lookup
    // leaves less time for the connect.
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    std::vector<tcp::endpoint> endpoints;
    // When host_is_ip is set, resolution is skipped. A host so flagged that does not parse fails
    // at once, without touching the network.
    if (pool.host_is_ip) {
        asio::error_code ec;
        const auto address = asio::ip::make_address(pool.host, ec);
        if (ec) co_return ConnectError{"not an IP address: " + pool.host};
        endpoints.emplace_back(address, pool.port);
    } else {
        auto resolved = co_await resolve_until(pool, deadline);
        if (auto* error = std::get_if<ConnectError>(&resolved)) co_return std::move(*error);
        endpoints = std::move(std::get<Resolved>(resolved).endpoints);
    }

    tcp::socket socket(executor);
    asio::steady_timer timer(executor, deadline);
    // g++ 12 workaround: see README, Development.
    auto connecting = asio::async_connect(socket, endpoints, kNoThrow);
    auto waiting = timer.async_wait(kNoThrow);
    auto outcome = co_await (std::move(connecting) || std::move(waiting));
    if (outcome.index() == 1) co_return timed_out(ConnectStep::kConnect);
    // Index 0 holds a tuple of error code and endpoint. Only the code is needed, since the socket
    // itself is now connected.
    const auto ec = std::get<0>(std::get<0>(outcome));
    if (ec) co_return connect_error(ec);
    // Keep-alive is set only after a successful connect, on the socket that is handed back.
    enable_keep_alive(socket);
    co_return std::move(socket);
}

asio::awaitable<std::optional<ConnectError>> tls_handshake(TlsSocketStream& stream,
                                                           const PoolAddress& pool,
                                                           const PeerCheck& check,
                                                           std::chrono::milliseconds timeout) {
    // Yields either an error text or a shared CertificateRejection whose reason is read once the
    // handshake is over.
    auto prepared = prepare_tls_stream(stream, pool, check);
    if (auto* error = std::get_if<std::string>(&prepared)) co_return ConnectError{*error};
    const auto rejection = std::get<std::shared_ptr<CertificateRejection>>(prepared);

    const auto executor = co_await asio::this_coro::executor;
    // Unlike connect_to_pool, this timer starts now with the full timeout rather than sharing an
    // earlier deadline.
    asio::steady_timer timer(executor, timeout);
    auto handshaking = stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    auto waiting = timer.async_wait(kNoThrow);
    auto outcome = co_await (std::move(handshaking) || std::move(waiting));
    if (outcome.index() == 1) co_return timed_out(ConnectStep::kTlsHandshake);
    // The recorded rejection reason is checked before the handshake's error code, so when both are
    // present the reason is what gets logged.
    if (!rejection->reason.empty()) {
        co_return ConnectError{"certificate rejected: " + rejection->reason};
    }
    const auto ec = std::get<0>(std::get<0>(outcome));
    if (ec) co_return ConnectError{"TLS handshake failed: " + ec.message()};
    // The pin is checked only after a handshake that succeeded, against the certificate the stream
    // now holds.
    if (check.pin) {
        if (auto problem = pinned_certificate_problem(stream, *check.pin)) {
            co_return ConnectError{"certificate rejected: " + *problem};
        }
    }
    co_return std::nullopt;
}

}  // namespace tazmer::stratum
