#include "stratum/stratum_client/pool_connector.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <vector>

namespace tazmer::stratum {
namespace {

struct HostAndPort {
    std::string_view host;
    std::string_view port;
};

std::optional<HostAndPort> split_host_and_port(std::string_view pool) {
    const auto colon = pool.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HostAndPort{pool.substr(0, colon), pool.substr(colon + 1)};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> parse_numeric_socket_address(std::string_view pool) {
    const auto parts = split_host_and_port(pool);
    if (!parts) return std::nullopt;
    const auto port = parse_port(parts->port);
    if (!port) return std::nullopt;

    asio::error_code ec;
    std::string_view host = parts->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return asio::ip::tcp::endpoint(v6, *port);
    }
    const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(v4, *port);
}

asio::awaitable<ConnectResult> open_tcp_connection(std::string_view pool) {
    const auto executor = co_await asio::this_coro::executor;
    constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (auto numeric = parse_numeric_socket_address(pool)) {
        endpoints.push_back(*numeric);
    } else {
        const auto parts = split_host_and_port(pool);
        if (!parts) co_return ConnectError{"invalid socket address"};
        if (!parse_port(parts->port)) co_return ConnectError{"invalid port value"};
        // Asio resolves on its own background thread, so a slow resolver never stalls
        // the runtime's worker threads.
        asio::ip::tcp::resolver resolver(executor);
        const std::string host(parts->host);
        const std::string port(parts->port);
        auto [ec, results] = co_await resolver.async_resolve(
            host, port, asio::ip::tcp::resolver::numeric_service, no_throw);
        if (ec) co_return ConnectError{ec.message()};
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    std::optional<std::string> last_error;
    for (const auto& endpoint : endpoints) {
        asio::ip::tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, no_throw);
        if (!ec) co_return std::move(socket);
        last_error = ec.message();
    }
    co_return ConnectError{last_error.value_or("could not resolve to any address")};
}

}  // namespace tazmer::stratum
