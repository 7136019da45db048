/*
 * Runs connect_to_pool and tls_handshake against local listeners. A successful connect must leave
 * keep-alive and user-timeout options on the socket, and a failed one must give ConnectError text
 * that names the cause. A TLS handshake must fail both when the server stays silent and when it
 * answers in plain text. Each coroutine runs on its own io_context through run, so every helper
 * blocks until the outcome is known.
 */
#include "stratum/stratum_client/pool_connector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>

#include "client_test_support.hpp"

namespace tazmer::stratum::testing {
namespace {

PoolAddress pool_at(const std::string& text) {
    return std::get<PoolAddress>(parse_pool_address(text));
}

// Takes the text after the last colon, so "[::1]:80" gives "80" as well.
std::string port_of(const std::string& address) {
    return address.substr(address.rfind(':') + 1);
}

// Runs `body` on a fresh io_context until it finishes.
template <class T>
T run(std::function<asio::awaitable<T>()> body) {
    asio::io_context io;
    auto future = asio::co_spawn(io, body(), asio::use_future);
    // io.run returns once the spawned coroutine has finished and no work remains; future.get then
    // yields its value or rethrows its exception.
    io.run();
    return future.get();
}

std::string connect_outcome(const std::string& pool, std::chrono::milliseconds timeout = 5s) {
    return run<std::string>([&]() -> asio::awaitable<std::string> {
        auto result = co_await connect_to_pool(pool_at(pool), timeout);
        if (auto* error = std::get_if<ConnectError>(&result)) co_return error->text;
        co_return "connected";
    });
}

int socket_option(int fd, int level, int name) {
    // The -1 stays if getsockopt fails, so an unreadable option shows up as a mismatch in the
    // expectations.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

TEST(PoolConnectorTest, ConnectsByNameOrAddressWithKeepAliveAndUserTimeout) {
    ScriptedPool pool;
    // "localhost" may resolve to ::1 first, where nothing listens: the next address is
    // tried within the same time limit.
    for (const std::string& address : {"localhost:" + port_of(pool.address()), pool.address()}) {
        SCOPED_TRACE(address);
        const auto options = run<std::vector<int>>([&]() -> asio::awaitable<std::vector<int>> {
            auto result = co_await connect_to_pool(pool_at(address), 5s);
            auto* socket = std::get_if<asio::ip::tcp::socket>(&result);
            // An empty vector on a failed connect makes the ElementsAre check below fail.
            if (socket == nullptr) co_return std::vector<int>{};
            const int fd = socket->native_handle();
            co_return std::vector<int>{socket_option(fd, SOL_SOCKET, SO_KEEPALIVE),
                                       socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                                       socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                                       socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT),
                                       socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
        });
        // TCP_KEEPIDLE and TCP_KEEPINTVL are in seconds and TCP_USER_TIMEOUT in milliseconds: 60 s
        // idle plus 6 probes every 10 s is 120 s, the same as the 120000 ms user timeout.
        EXPECT_THAT(options, ::testing::ElementsAre(1, 60, 10, 6, 120000));
        // The scripted pool must have received the connection within 1 s, so each address really
        // reached it.
        EXPECT_TRUE(pool.accept(1s));
    }
}

TEST(PoolConnectorTest, NamesWhyAConnectFailed) {
    FullBacklogListener silent;
    // Only a filled listener makes the last case end in "timed out (connect)".
    ASSERT_TRUE(silent.filled());
    const struct {
        std::string pool;
        std::string reason;
    } cases[] = {
        {unreachable_address(), "connection refused"},
        {"localhost:" + port_of(unreachable_address()), "connection refused"},
        // The .invalid domain never resolves.
        {"no-such-pool.invalid:3333", "name not resolved: "},
        {silent.address(), "timed out (connect)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pool);
        // The 300 ms limit keeps the silent case short; StartsWith is used because the resolver's
        // own message follows "name not resolved: ".
        EXPECT_THAT(connect_outcome(c.pool, 300ms), ::testing::StartsWith(c.reason));
    }
}

std::string handshake_outcome(const std::string& pool, std::chrono::milliseconds timeout) {
    return run<std::string>([&]() -> asio::awaitable<std::string> {
        const auto address = pool_at(pool);
        auto connected = co_await connect_to_pool(address, 5s);
        if (auto* error = std::get_if<ConnectError>(&connected)) co_return error->text;
        // An empty argument to create_pool_tls_context is assumed to give a context; std::get
        // throws otherwise.
        auto context = std::get<asio::ssl::context>(create_pool_tls_context(""));
        TlsSocketStream stream(std::get<asio::ip::tcp::socket>(std::move(connected)), context);
        auto failed = co_await tls_handshake(stream, address, PeerCheck{}, timeout);
        co_return failed ? failed->text : "handshake done";
    });
}

TEST(PoolConnectorTest, HandshakeFailsOnSilenceAndOnAServerThatIsNotTls) {
    ScriptedPool silent;
    // The kernel completes the TCP connection; nobody ever answers the client's hello.
    EXPECT_EQ(handshake_outcome(silent.address(), 300ms), "timed out (TLS handshake)");

    ScriptedPool pool;
    std::thread server([&] {
        if (auto peer = pool.accept()) {
            peer->send("{\"id\":1,\"method\":\"mining.notify\"}\n");
            // A JSON line is not a TLS record, so the client's handshake fails. Waiting up to 5 s
            // for the close keeps the socket open until the client gives up.
            peer->wait_closed(5s);
        }
    });
    EXPECT_THAT(handshake_outcome(pool.address(), 5s),
                ::testing::StartsWith("TLS handshake failed: "));
    server.join();
}

}  // namespace
}  // namespace tazmer::stratum::testing
