#include "stratum/stratum_client/pool_connector.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "client_test_support.hpp"

namespace tazmer::stratum::testing {
namespace {

TEST(PoolConnectorTest, RecognisesNumericSocketAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:3333", "127.0.0.1:3333"},
        {"[::1]:80", "[::1]:80"},
        {"[fe80::1]:65535", "[fe80::1]:65535"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        // Everything else goes to the resolver.
        {"::1:80", ""},
        {"localhost:3333", ""},
        {"127.0.0.1", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:+1", ""},
        {"127.0.0.1:80x", ""},
        {"127.1:80", ""},
        {"[127.0.0.1]:80", ""},
    };
    for (const auto& [pool, expected] : cases) {
        const auto endpoint = parse_numeric_socket_address(pool);
        std::string shown;
        if (endpoint) {
            const auto address = endpoint->address();
            shown = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) +
                    ":" + std::to_string(endpoint->port());
        }
        EXPECT_EQ(shown, expected) << pool;
    }
}

std::string connect_outcome(const std::string& pool) {
    asio::io_context io;
    auto outcome = [](std::string pool) -> asio::awaitable<std::string> {
        auto result = co_await open_tcp_connection(pool);
        if (auto* error = std::get_if<ConnectError>(&result)) co_return "error: " + error->text;
        co_return "connected";
    };
    auto future = asio::co_spawn(io, outcome(pool), asio::use_future);
    io.run();
    return future.get();
}

TEST(PoolConnectorTest, ResolvesNamesAndReportsTheLastError) {
    ScriptedPool pool;
    const std::string port = pool.address().substr(pool.address().rfind(':') + 1);
    // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
    EXPECT_EQ(connect_outcome("localhost:" + port), "connected");
    EXPECT_TRUE(pool.accept(1s));
    EXPECT_EQ(connect_outcome(pool.address()), "connected");

    EXPECT_EQ(connect_outcome(unreachable_address()), "error: Connection refused");
    EXPECT_EQ(connect_outcome("localhost"), "error: invalid socket address");
    EXPECT_EQ(connect_outcome("localhost:http"), "error: invalid port value");
}

}  // namespace
}  // namespace tazmer::stratum::testing
