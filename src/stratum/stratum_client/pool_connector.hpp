#pragma once
// The steps of opening a pool connection, each bounded in time and each failing with a
// reason fit for the log: name resolution with TCP connect, and the TLS handshake.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stratum/stratum_client/pool_address.hpp"
#include "stratum/stratum_client/tls_context.hpp"

namespace tazmer::stratum {

// Why an attempt failed, as logged after "Connection to pool(HOST:PORT) failed: ".
struct ConnectError {
    std::string text;
    bool operator==(const ConnectError&) const = default;
};

using ConnectResult = std::variant<asio::ip::tcp::socket, ConnectError>;

enum class ConnectStep { kConnect, kTlsHandshake, kSubscriptionReply };

// "timed out (connect)", "timed out (TLS handshake)", "timed out (subscription reply)".
ConnectError timed_out(ConnectStep step);

// Resolves the host (unless it is an IP address) and connects to its addresses in order,
// all within `timeout`. The socket has TCP keep-alive on (idle 60 s, every 10 s, 6
// probes), so a connection that a NAT or firewall dropped ends within about two minutes.
asio::awaitable<ConnectResult> connect_to_pool(const PoolAddress& pool,
                                               std::chrono::milliseconds timeout);

// Sends the server name, runs the handshake within `timeout` and applies `check`.
// The stream is not usable after a failure.
asio::awaitable<std::optional<ConnectError>> tls_handshake(TlsSocketStream& stream,
                                                           const PoolAddress& pool,
                                                           const PeerCheck& check,
                                                           std::chrono::milliseconds timeout);

}  // namespace tazmer::stratum
