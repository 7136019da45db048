// Opening a connection to a pool: TCP, then for TLS the handshake and its checks.

#include <utility>

#include "stratum/stratum_client/client_connection_state.hpp"
#include "stratum/stratum_client/stratum_client.hpp"
#include "stratum/stratum_client/tls_context.hpp"

namespace tazmer::stratum {

// Returns a ConnectError when the TCP connect, the TLS context or the TLS handshake fails.
// Otherwise it returns a plain TCP session for any scheme other than kTls, or a TLS session that
// has already passed its handshake.
asio::awaitable<StratumClient::OpenedStream> StratumClient::open_stream(std::size_t pool_index) {
    const PoolAddress& pool = config_.pools[pool_index];
    auto opened = co_await connect_to_pool(pool, config_.timings.connect);
    if (auto* error = std::get_if<ConnectError>(&opened)) co_return OpenedStream{*error};
    auto socket = std::get<asio::ip::tcp::socket>(std::move(opened));

    if (pool.scheme != PoolAddress::Scheme::kTls) {
        co_return OpenedStream{std::make_shared<PoolSession<TcpPoolStream>>(std::move(socket))};
    }
    // The context is built for each connection from the configured CA file, and its error string
    // becomes the ConnectError text.
    auto context = create_pool_tls_context(config_.tls_verification.ca_file);
    if (auto* error = std::get_if<std::string>(&context))
        co_return OpenedStream{ConnectError{*error}};
    auto session = std::make_shared<PoolSession<TlsPoolStream>>(
        std::move(socket), std::get<asio::ssl::context>(std::move(context)));
    // Whether this is the primary (index 0) is passed to peer_check_for, so the primary's
    // certificate check can differ from a backup's.
    const PeerCheck check = peer_check_for(config_.tls_verification, pool_index == 0);
    if (auto failed =
            co_await tls_handshake(session->stream, pool, check, config_.timings.tls_handshake)) {
        co_return OpenedStream{std::move(*failed)};
    }
    co_return OpenedStream{std::move(session)};
}

asio::awaitable<StratumClient::AttemptEnd> StratumClient::attempt_connection(
    std::size_t pool_index) {
    // Only a connect error ends the attempt here, as failed with that text; either session type
    // goes on to the same handle_stratum_connect template.
    auto opened = co_await open_stream(pool_index);
    if (auto* error = std::get_if<ConnectError>(&opened.value)) {
        co_return AttemptEnd::failed(std::move(error->text));
    }
    if (auto* tcp = std::get_if<std::shared_ptr<PoolSession<TcpPoolStream>>>(&opened.value)) {
        co_return co_await handle_stratum_connect(std::move(*tcp), pool_index);
    }
    auto tls = std::get<std::shared_ptr<PoolSession<TlsPoolStream>>>(std::move(opened.value));
    co_return co_await handle_stratum_connect(std::move(tls), pool_index);
}

}  // namespace tazmer::stratum
