#pragma once
// One open pool connection: the stream (TCP, or TLS over TCP), its line reader and line
// writer. One read and one write may be under way at the same time, on one strand.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <concepts>
#include <memory>
#include <optional>
#include <utility>

#include "stratum/message/line_reader.hpp"
#include "stratum/message/line_writer.hpp"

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

}  // namespace tazmer::stratum
