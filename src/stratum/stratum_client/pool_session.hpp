#pragma once
// One open pool connection: the stream (TCP, or TLS over TCP), its line reader and line
// writer, and the coroutine that moves decoded pool lines into the connection's inbox.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "stratum/message/line_reader.hpp"
#include "stratum/message/line_writer.hpp"
#include "stratum/stratum_client/connection_inbox.hpp"

namespace tazmer::stratum {

using TcpPoolStream = asio::ip::tcp::socket;
using TlsPoolStream = asio::ssl::stream<asio::ip::tcp::socket>;

template <class Stream>
struct PoolSession {
    explicit PoolSession(asio::ip::tcp::socket socket) requires std::same_as<Stream, TcpPoolStream>
        : stream(std::move(socket)), reader(stream), writer(stream) {}

    PoolSession(asio::ip::tcp::socket socket,
                asio::ssl::context context) requires std::same_as<Stream, TlsPoolStream>
        : tls_context(std::move(context)),
          stream(std::move(socket), *tls_context),
          reader(stream),
          writer(stream) {}

    PoolSession(const PoolSession&) = delete;
    PoolSession& operator=(const PoolSession&) = delete;

    // Aborts whatever read or write is pending; the stream is not used again.
    void close() {
        asio::error_code ignored;
        stream.lowest_layer().close(ignored);
    }

    std::optional<asio::ssl::context> tls_context;  // declared first: outlives the stream
    Stream stream;
    LineReader<Stream> reader;
    LineWriter<Stream> writer;
};

// Reads pool lines until the stream ends or the inbox closes. Reads are never cancelled
// midway, which a TLS stream does not survive; closing the socket is what stops this.
template <class Stream>
asio::awaitable<void> pump_pool_items(std::shared_ptr<PoolSession<Stream>> session,
                                      std::shared_ptr<ConnectionInbox> inbox) {
    using EndOfStream = typename LineReader<Stream>::EndOfStream;
    for (;;) {
        auto item = co_await session->reader.next();
        const bool end = std::holds_alternative<EndOfStream>(item);
        PoolItem converted = std::visit(
            [](auto&& value) -> PoolItem {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, EndOfStream>) {
                    return PoolStreamEnd{};
                } else {
                    return std::move(value);
                }
            },
            std::move(item));
        if (!co_await inbox->push_pool_item(std::move(converted)) || end) co_return;
    }
}

}  // namespace tazmer::stratum
