#include "api/api_server.hpp"

// A server of our own rather than cpp-httplib: httplib reads a request's body itself
// (chunked or without a length, decompressed, all into memory) before any handler of ours
// can refuse it, and frames pipelined requests its own way. No endpoint here takes a body,
// so all the server must understand is a head: it reads at most kMaxHeadBytes of one,
// parses it strictly (http_head.hpp), answers, and closes the connection whenever any byte
// it has not read could belong to the request. Standalone Asio, as everywhere in the tree,
// runs it on one thread of its own, with one deadline per request.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/http_response.hpp"
#include "api/request_handler.hpp"

namespace tazmer::api {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}

    void close() {
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        deadline.cancel();
    }

    tcp::socket socket;
    asio::steady_timer deadline;
};

// Closes the connection once its deadline has passed, which ends any read or write on it.
// The deadline moves as the connection goes from request to request.
asio::awaitable<void> watchdog(std::shared_ptr<Connection> connection) {
    while (connection->socket.is_open()) {
        if (connection->deadline.expiry() <= asio::steady_timer::clock_type::now()) {
            connection->close();
            co_return;
        }
        co_await connection->deadline.async_wait(kNoThrow);
    }
}

// Appends what arrives to `buffer`, never beyond one byte past a head's limit; false when
// the connection has ended (closed by the client or by the watchdog).
asio::awaitable<bool> read_more(Connection& connection, std::string& buffer) {
    const std::size_t old_size = buffer.size();
    buffer.resize(kMaxHeadBytes + 1);
    auto space = asio::buffer(buffer.data() + old_size, buffer.size() - old_size);
    const auto [error, n] = co_await connection.socket.async_read_some(space, kNoThrow);
    buffer.resize(old_size + n);
    co_return !error;
}

// The handler reads the miner's figures; whatever goes wrong there is a 500, not the end
// of the server's thread.
Response answer(const RequestHandler& handler, const RequestHead& head) {
    try {
        return handler.handle(head);
    } catch (const std::exception&) {
        return text_response(500, "internal error");
    }
}

}  // namespace

struct ApiServer::Impl {
    Impl(const ApiServerConfig& config, SnapshotSource source)
        : timeouts(config.timeouts), handler(config.endpoint, config.token, std::move(source)) {}

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);

    ApiTimeouts timeouts;
    RequestHandler handler;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Connections are accepted only while a slot is free; until then they wait in the
    // kernel's backlog, costing the miner nothing. Cancelled whenever a slot frees.
    asio::steady_timer slot_freed{io};
    std::size_t serving = 0;
    std::set<std::shared_ptr<Connection>> connections;
    bool stopping = false;
    std::thread thread;
};

asio::awaitable<void> ApiServer::Impl::accept_loop() {
    while (!stopping) {
        if (serving >= kMaxConnections) {
            slot_freed.expires_at(asio::steady_timer::time_point::max());
            co_await slot_freed.async_wait(kNoThrow);
            continue;
        }
        auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
        if (stopping || error == asio::error::operation_aborted) co_return;
        if (error) {
            // Out of descriptors, for instance: let the condition pass before retrying.
            slot_freed.expires_after(std::chrono::milliseconds(100));
            co_await slot_freed.async_wait(kNoThrow);
            continue;
        }
        ++serving;
        auto connection = std::make_shared<Connection>(std::move(socket));
        connections.insert(connection);
        connection->deadline.expires_after(timeouts.idle);
        asio::co_spawn(io, watchdog(connection), asio::detached);
        asio::co_spawn(io, serve(connection), [this, connection](std::exception_ptr) {
            connection->close();
            connections.erase(connection);
            --serving;
            slot_freed.cancel();
        });
    }
}

asio::awaitable<void> ApiServer::Impl::serve(std::shared_ptr<Connection> connection) {
    // Unanswered bytes: the head being read, then what a client pipelined after it.
    std::string buffer;
    for (std::size_t served = 0; served < kRequestsPerConnection; ++served) {
        if (buffer.empty()) {
            connection->deadline.expires_after(timeouts.idle);
            if (!co_await read_more(*connection, buffer)) co_return;
        }
        connection->deadline.expires_after(timeouts.request);
        std::optional<std::size_t> head_end;
        while (!(head_end = find_head_end(buffer)) && buffer.size() <= kMaxHeadBytes) {
            if (!co_await read_more(*connection, buffer)) co_return;
        }

        Response response;
        bool head_only = false;
        bool keep_alive = false;
        bool http_1_0 = false;
        if (!head_end || *head_end > kMaxHeadBytes) {
            response = text_response(431, "request head too large");
        } else {
            auto parsed = parse_head(std::string_view(buffer).substr(0, *head_end));
            buffer.erase(0, *head_end);
            if (const auto* error = std::get_if<HeadError>(&parsed)) {
                response = text_response(error->status, error->reason);
            } else {
                const auto& head = std::get<RequestHead>(parsed);
                response = answer(handler, head);
                head_only = head.method == "HEAD";
                keep_alive = head.keep_alive;
                http_1_0 = head.http_1_0;
            }
        }
        // After an error nothing that follows on the connection can be trusted to start
        // a request.
        const bool close =
            !keep_alive || response.status >= 400 || served + 1 == kRequestsPerConnection;
        const std::string bytes = serialize(response, head_only, close, http_1_0 && !close);
        const auto [error, written] =
            co_await asio::async_write(connection->socket, asio::buffer(bytes), kNoThrow);
        if (error || close) co_return;
    }
}

ApiServer::ApiServer(ApiServerConfig config, SnapshotSource source)
    : config_(std::move(config)), source_(std::move(source)) {}

ApiServer::~ApiServer() {
    stop();
}

void ApiServer::start() {
    impl_ = std::make_unique<Impl>(config_, source_);
    tcp::acceptor& acceptor = impl_->acceptor;
    const Endpoint& endpoint = config_.endpoint;
    const auto check = [&](const char* what, const asio::error_code& error) {
        if (!error) return;
        impl_.reset();
        throw std::runtime_error("cannot listen on " + endpoint.host + ":" +
                                 std::to_string(endpoint.port) + ": " + what + ": " +
                                 error.message());
    };
    asio::error_code error;
    const auto address = asio::ip::make_address(endpoint.host, error);
    check("address", error);
    const tcp::endpoint where(address, endpoint.port);
    acceptor.open(where.protocol(), error);
    check("socket", error);
    // SO_REUSEADDR only: a restart may bind past old connections in TIME_WAIT, but a
    // second miner can never share the port (that would take SO_REUSEPORT).
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(where, error);
    check("bind", error);
    acceptor.listen(16, error);
    check("listen", error);
    port_ = acceptor.local_endpoint().port();

    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

void ApiServer::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    Impl& impl = *impl_;
    // Everything closed, every coroutine ends and the thread's run() returns.
    asio::post(impl.io, [&impl] {
        impl.stopping = true;
        asio::error_code ignored;
        impl.acceptor.close(ignored);
        impl.slot_freed.cancel();
        for (const auto& connection : impl.connections) connection->close();
    });
    impl.thread.join();
}

}  // namespace tazmer::api
