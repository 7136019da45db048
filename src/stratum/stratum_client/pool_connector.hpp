#pragma once
// Opens the TCP connection to the pool: numeric socket addresses are used as they are,
// host names go through the system resolver, and every address is tried in order.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tazmer::stratum {

struct ConnectError {
    std::string text;
};

using ConnectResult = std::variant<asio::ip::tcp::socket, ConnectError>;

// "a.b.c.d:port" or "[v6]:port" (port in decimal, 0..65535); anything else is a name.
std::optional<asio::ip::tcp::endpoint> parse_numeric_socket_address(std::string_view pool);

// Fails with the last connection error, or "could not resolve to any address" when
// resolution gave nothing to try.
asio::awaitable<ConnectResult> open_tcp_connection(std::string_view pool);

}  // namespace tazmer::stratum
