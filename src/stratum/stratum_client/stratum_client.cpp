#include "stratum/stratum_client/stratum_client.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "logging/escape.hpp"
#include "logging/logging.hpp"
#include "main/started.hpp"
#include "stratum/stratum_client/connection_inbox.hpp"
#include "stratum/stratum_client/pool_connector.hpp"
#include "stratum/stratum_client/pool_session.hpp"
#include "stratum/stratum_client/tls_context.hpp"

namespace tazmer::stratum {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kStratumClientTarget);
    return logger;
}

void log_task_failure(const char* what, std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log().error("{} failed: {}", what, e.what());
    } catch (...) {
        log().error("{} failed", what);
    }
}

}  // namespace

// What stop() and the write watchdog need of the live connection. Touched only on the
// client's strand.
struct StratumClient::LiveConnection {
    std::function<void()> close;
    bool exit_requested = false;
    // When the line being written was handed to the socket; empty between writes.
    std::optional<std::chrono::steady_clock::time_point> write_started;
};

namespace {

// Ends a connection whose pool has stopped reading: a write that makes no progress
// would otherwise hold the I/O loop, and every share behind it, for good.
template <class Live>
asio::awaitable<void> watch_writes(std::weak_ptr<Live> connection,
                                   std::chrono::milliseconds limit) {
    const auto period = std::clamp<std::chrono::milliseconds>(
        limit / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(kNoThrow);
        auto live = connection.lock();
        if (!live) co_return;
        if (live->write_started &&
            std::chrono::steady_clock::now() - *live->write_started >= limit) {
            log().error("Pool stopped reading for {:g} s, closing the connection",
                        std::chrono::duration<double>(limit).count());
            live->close();
            co_return;
        }
    }
}

}  // namespace

std::shared_ptr<StratumClient> StratumClient::create(asio::any_io_executor executor,
                                                     StratumClientConfig config) {
    return std::shared_ptr<StratumClient>(
        new StratumClient(std::move(executor), std::move(config)));
}

StratumClient::StratumClient(asio::any_io_executor executor, StratumClientConfig config)
    : strand_(asio::make_strand(std::move(executor))), config_(std::move(config)) {}

bool StratumClient::connected() const {
    return connected_.load();
}

bool StratumClient::running() const {
    return running_.load();
}

asio::awaitable<void> StratumClient::set_miner(std::weak_ptr<MinerHandle> miner) {
    std::lock_guard lock(pointers_mutex_);
    miner_ = std::move(miner);
    co_return;
}

std::shared_ptr<ConnectionInbox> StratumClient::current_request_sender() {
    std::lock_guard lock(pointers_mutex_);
    return request_sender_;
}

std::shared_ptr<MinerHandle> StratumClient::current_miner() {
    std::lock_guard lock(pointers_mutex_);
    return miner_.lock();
}

asio::awaitable<void> StratumClient::start() {
    if (running_.load()) co_return;
    stop_requested_.store(false);
    if (running_.exchange(true)) co_return;

    auto task = [self = shared_from_this()](Started started) -> asio::awaitable<void> {
        started.notify();
        try {
            co_await self->run_task();
        } catch (...) {
            // Logged by the spawner; a dead task must not look like a running one.
            self->finish_task();
            throw;
        }
    };
    // Named values only: g++ 12 mishandles converted temporaries in a co_await operand.
    asio::any_io_executor executor = strand_;
    std::string name = "stratum client";
    co_await spawn_with_started(std::move(executor), std::move(task), std::move(name));
}

asio::awaitable<void> StratumClient::submit(std::uint32_t mining_request_id,
                                            std::string randomness) {
    log().trace("submit {} {}", mining_request_id, randomness);
    if (!connected_.load()) co_return;
    MiningSubmitMessage message{static_cast<std::int64_t>(id_counter_.fetch_add(1)),
                                "mining.submit",
                                {mining_request_id, std::move(randomness)}};
    auto sender = current_request_sender();
    if (!sender) co_return;
    // g++ 12 frees the moved-from parts of temporaries built inside a co_await operand
    // while the callee still uses them, so the request is a named value.
    StratumClientRequest request = StratumClientMessageRequest{std::move(message)};
    // A connection that is gone refuses the share; nothing is reported back.
    co_await sender->push_request(std::move(request));
}

StratumClient::TrySubmit StratumClient::try_submit(std::uint64_t session,
                                                   std::uint32_t mining_request_id,
                                                   std::string randomness) {
    log().trace("submit {} {}", mining_request_id, randomness);
    auto sender = current_request_sender();
    // The sender is replaced before the session number moves on, so a matching number
    // read after it means the sender belongs to that very connection.
    if (session == 0 || session_.load() != session || !sender) return TrySubmit::kEarlierConnection;
    MiningSubmitMessage message{static_cast<std::int64_t>(id_counter_.fetch_add(1)),
                                "mining.submit",
                                {mining_request_id, std::move(randomness)}};
    switch (sender->try_push_request(StratumClientMessageRequest{std::move(message)})) {
        case ConnectionInbox::PushOutcome::kQueued:
            return TrySubmit::kQueued;
        case ConnectionInbox::PushOutcome::kFull:
            return TrySubmit::kQueueFull;
        case ConnectionInbox::PushOutcome::kClosed:
            break;
    }
    return TrySubmit::kEarlierConnection;
}

asio::awaitable<void> StratumClient::stop() {
    if (!running_.load()) co_return;
    stop_requested_.store(true);
    // Closing the connection from the strand ends whatever its I/O loop waits on, a
    // write to a pool that stopped reading included; an exit request queued behind
    // shares could wait for good.
    asio::post(strand_, [self = shared_from_this()] {
        std::shared_ptr<LiveConnection> live;
        {
            std::lock_guard lock(self->pointers_mutex_);
            live = self->live_.lock();
        }
        if (!live) return;
        live->exit_requested = true;
        live->close();
    });
    co_return;
}

void StratumClient::finish_task() {
    running_.store(false);
    stop_requested_.store(false);
}

asio::awaitable<void> StratumClient::run_task() {
    log().info("Connecting to pool({})...", config_.pool);
    bool warned = false;
    for (;;) {
        const AttemptEnd attempt = co_await attempt_connection();
        if (attempt.end == ConnectionEnd::kExitRequested) {
            connected_.store(false);
            if (auto miner = current_miner()) co_await miner->wait_for_work();
            finish_task();
            co_return;
        }
        if (attempt.subscribed) {
            // The GPUs pause until the next connection's work: shares of this one could
            // only be refused by the next.
            if (auto miner = current_miner()) co_await miner->connection_ended();
        }
        if (stop_requested_.load()) break;
        if (!warned) {
            log().warn("Failed to connect to pool ({}), retrying...", config_.pool);
            warned = true;
        }
        asio::steady_timer timer(strand_, kRetryDelay);
        co_await timer.async_wait(kNoThrow);
        // A stop that arrived during the sleep must not be followed by a connection that
        // nothing would ever stop.
        if (stop_requested_.load()) break;
    }
    finish_task();
}

asio::awaitable<StratumClient::AttemptEnd> StratumClient::attempt_connection() {
    auto opened = co_await open_tcp_connection(config_.pool);
    if (std::holds_alternative<ConnectError>(opened)) co_return AttemptEnd{};
    auto socket = std::get<asio::ip::tcp::socket>(std::move(opened));

    if (!config_.tls) {
        auto session = std::make_shared<PoolSession<TcpPoolStream>>(std::move(socket));
        co_return co_await handle_stratum_connect(std::move(session));
    }
    auto context = make_pool_tls_context();
    if (!context) co_return AttemptEnd{};
    auto session =
        std::make_shared<PoolSession<TlsPoolStream>>(std::move(socket), std::move(*context));
    auto [ec] = co_await session->stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (ec) co_return AttemptEnd{};
    co_return co_await handle_stratum_connect(std::move(session));
}

template <class Stream>
asio::awaitable<StratumClient::AttemptEnd> StratumClient::handle_stratum_connect(
    std::shared_ptr<PoolSession<Stream>> session) {
    log().info("Connect pool success({})", config_.pool);

    auto inbox = std::make_shared<ConnectionInbox>(strand_);
    auto live = std::make_shared<LiveConnection>();
    live->close = [inbox, session] {
        inbox->close();
        session->close();
    };
    {
        std::lock_guard lock(pointers_mutex_);
        request_sender_ = inbox;
        live_ = live;
    }
    // A stop that looked for the connection just before it was stored is caught here.
    if (stop_requested_.load()) co_return AttemptEnd{ConnectionEnd::kExitRequested, false};
    asio::co_spawn(strand_, pump_pool_items(session, inbox),
                   [](std::exception_ptr error) { log_task_failure("pool reader", error); });
    asio::co_spawn(strand_,
                   watch_writes(std::weak_ptr<LiveConnection>(live), config_.write_stall_timeout),
                   [](std::exception_ptr error) { log_task_failure("write watchdog", error); });

    // However the connection ends, nothing may be queued on it any more and the Miner
    // must not take it for live: shares submitted meanwhile would be lost silently.
    struct EndOfConnection {
        StratumClient& client;
        LiveConnection& live;
        ~EndOfConnection() {
            client.connected_.store(false);
            client.session_.store(0);
            live.close();
        }
    } end_of_connection{*this, *live};

    MiningSubscribeMessage subscribe{static_cast<std::int64_t>(id_counter_.fetch_add(1)),
                                     "mining.subscribe",
                                     {1, config_.worker_name, config_.address}};
    live->write_started = std::chrono::steady_clock::now();
    auto sent = co_await session->writer.send(subscribe);
    live->write_started.reset();
    if (live->exit_requested) co_return AttemptEnd{ConnectionEnd::kExitRequested, false};
    if (sent) {
        log().error("[Connect pool] {}", sent->text);
        co_return AttemptEnd{};
    }

    auto reply = co_await inbox->next_pool_item();
    if (live->exit_requested) co_return AttemptEnd{ConnectionEnd::kExitRequested, false};
    auto* item = std::get_if<PoolItem>(&reply);
    if (item == nullptr || std::holds_alternative<PoolStreamEnd>(*item)) co_return AttemptEnd{};
    if (auto* error = std::get_if<StratumError>(item)) {
        log().error("[Connect pool] {}", error->text);
        co_return AttemptEnd{};
    }
    auto* subscribed = std::get_if<MiningSubscribedMessage>(&std::get<StratumMessage>(*item));
    if (subscribed == nullptr) {
        log().error("connect pool error, unexpected response message");
        co_return AttemptEnd{};
    }
    log().debug("message id({}) method({}) stratum client id({}) graffiti({})", subscribed->id,
                logging::escape(subscribed->method), subscribed->body.clientId,
                logging::escape(subscribed->body.graffiti));

    // The sender above is already this connection's, so a share carrying this number
    // can only ever be queued here.
    session_.store(++last_session_);
    connected_.store(true);
    if (stop_requested_.load()) {
        log().debug("[Stratum client stoped]");
        co_return AttemptEnd{ConnectionEnd::kExitRequested, true};
    }

    if (auto miner = current_miner()) {
        const auto& text = subscribed->body.graffiti;
        std::vector<std::uint8_t> graffiti(text.begin(), text.end());
        co_await miner->set_graffiti(std::move(graffiti));
    }
    const ConnectionEnd end = co_await handle_io_message(*session, *inbox, *live);
    co_return AttemptEnd{end, true};
}

template <class Stream>
asio::awaitable<StratumClient::ConnectionEnd> StratumClient::handle_io_message(
    PoolSession<Stream>& session, ConnectionInbox& inbox, LiveConnection& live) {
    std::minstd_rand coin(std::random_device{}());
    for (;;) {
        auto event = co_await inbox.next(coin);
        if (live.exit_requested) {
            log().debug("[Stratum client stoped]");
            co_return ConnectionEnd::kExitRequested;
        }
        if (std::holds_alternative<InboxClosed>(event)) co_return ConnectionEnd::kOther;

        if (auto* request = std::get_if<StratumClientRequest>(&event)) {
            if (std::holds_alternative<StratumClientExitRequest>(*request)) {
                log().debug("[Stratum client stoped]");
                co_return ConnectionEnd::kExitRequested;
            }
            const auto& message = std::get<StratumClientMessageRequest>(*request).message;
            if (!std::holds_alternative<MiningSubmitMessage>(message)) {
                log().error("invalid message");
                continue;
            }
            live.write_started = std::chrono::steady_clock::now();
            auto error = co_await session.writer.send(message);
            live.write_started.reset();
            if (!error) continue;
            if (live.exit_requested) continue;  // reported at the top of the loop
            if (!inbox.closed()) log().error("[Stratum submit] {}", error->text);
            // A stream that failed a write is gone: further writes can hang, and the
            // line framing of what was half sent cannot be trusted.
            co_return ConnectionEnd::kOther;
        }

        auto& item = std::get<PoolItem>(event);
        if (std::holds_alternative<PoolStreamEnd>(item)) {
            log().error("failed to read message from server");
            co_return ConnectionEnd::kOther;
        }
        if (auto* error = std::get_if<StratumError>(&item)) {
            // The reader reports the end of the stream next, which ends the connection.
            log().error("failed to read message from server: {}", error->text);
            continue;
        }
        auto& message = std::get<StratumMessage>(item);
        auto miner = current_miner();
        if (auto* target = std::get_if<MiningSetTargetMessage>(&message)) {
            log().debug("message id({}) method({}) target({})", target->id,
                        logging::escape(target->method), logging::escape(target->body.target));
            if (miner) co_await miner->set_target(std::move(target->body.target));
        } else if (auto* notify = std::get_if<MiningNotifyMessage>(&message)) {
            log().debug("message id({}) method({}) mining request id({}) header({})", notify->id,
                        logging::escape(notify->method), notify->body.miningRequestId,
                        logging::escape(notify->body.header));
            if (miner) {
                co_await miner->new_work(std::move(notify->body.header),
                                         notify->body.miningRequestId);
            }
        } else if (auto* wait = std::get_if<MiningWaitForWorkMessage>(&message)) {
            log().debug("message id({}) method({})", wait->id, logging::escape(wait->method));
            if (miner) co_await miner->wait_for_work();
        }
        // Subscribe, subscription and submit messages have no business coming from the
        // pool; they are dropped without a word.
    }
}

}  // namespace tazmer::stratum
