#include "stratum/stratum_client/stratum_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <utility>
#include <vector>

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

asio::awaitable<void> StratumClient::stop() {
    if (!running_.load()) co_return;
    stop_requested_.store(true);
    if (!connected_.load()) co_return;
    if (auto sender = current_request_sender()) {
        StratumClientRequest request = StratumClientExitRequest{};
        co_await sender->push_request(std::move(request));
    }
}

void StratumClient::finish_task() {
    running_.store(false);
    stop_requested_.store(false);
}

asio::awaitable<void> StratumClient::run_task() {
    log().info("Connecting to pool({})...", config_.pool);
    bool warned = false;
    for (;;) {
        if (co_await attempt_connection() == ConnectionEnd::kExitRequested) {
            connected_.store(false);
            if (auto miner = current_miner()) co_await miner->wait_for_work();
            finish_task();
            co_return;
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

asio::awaitable<StratumClient::ConnectionEnd> StratumClient::attempt_connection() {
    auto opened = co_await open_tcp_connection(config_.pool);
    if (std::holds_alternative<ConnectError>(opened)) co_return ConnectionEnd::kOther;
    auto socket = std::get<asio::ip::tcp::socket>(std::move(opened));

    if (!config_.tls) {
        auto session = std::make_shared<PoolSession<TcpPoolStream>>(std::move(socket));
        co_return co_await handle_stratum_connect(std::move(session));
    }
    auto context = make_pool_tls_context();
    if (!context) co_return ConnectionEnd::kOther;
    auto session =
        std::make_shared<PoolSession<TlsPoolStream>>(std::move(socket), std::move(*context));
    auto [ec] = co_await session->stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (ec) co_return ConnectionEnd::kOther;
    co_return co_await handle_stratum_connect(std::move(session));
}

template <class Stream>
asio::awaitable<StratumClient::ConnectionEnd> StratumClient::handle_stratum_connect(
    std::shared_ptr<PoolSession<Stream>> session) {
    log().info("Connect pool success({})", config_.pool);

    auto inbox = std::make_shared<ConnectionInbox>(strand_);
    {
        std::lock_guard lock(pointers_mutex_);
        request_sender_ = inbox;
    }
    asio::co_spawn(strand_, pump_pool_items(session, inbox), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log().error("pool reader failed: {}", e.what());
        } catch (...) {
            log().error("pool reader failed");
        }
    });

    // However the connection ends, nothing may be queued on it any more and the Miner
    // must not take it for live: shares submitted meanwhile would be lost silently.
    struct EndOfConnection {
        StratumClient& client;
        ConnectionInbox& inbox;
        PoolSession<Stream>& session;
        ~EndOfConnection() {
            client.connected_.store(false);
            inbox.close();
            session.close();
        }
    } end_of_connection{*this, *inbox, *session};

    MiningSubscribeMessage subscribe{static_cast<std::int64_t>(id_counter_.fetch_add(1)),
                                     "mining.subscribe",
                                     {1, config_.worker_name, config_.address}};
    if (auto error = co_await session->writer.send(subscribe)) {
        log().error("[Connect pool] {}", error->text);
        co_return ConnectionEnd::kOther;
    }

    auto reply = co_await inbox->next_pool_item();
    auto* item = std::get_if<PoolItem>(&reply);
    if (item == nullptr || std::holds_alternative<PoolStreamEnd>(*item)) {
        co_return ConnectionEnd::kOther;
    }
    if (auto* error = std::get_if<StratumError>(item)) {
        log().error("[Connect pool] {}", error->text);
        co_return ConnectionEnd::kOther;
    }
    auto* subscribed = std::get_if<MiningSubscribedMessage>(&std::get<StratumMessage>(*item));
    if (subscribed == nullptr) {
        log().error("connect pool error, unexpected response message");
        co_return ConnectionEnd::kOther;
    }
    log().debug("message id({}) method({}) stratum client id({}) graffiti({})", subscribed->id,
                subscribed->method, subscribed->body.clientId, subscribed->body.graffiti);

    connected_.store(true);
    // stop() queues its exit request only once it sees the flag set; one that looked
    // just before is caught here instead.
    if (stop_requested_.load()) {
        log().debug("[Stratum client stoped]");
        co_return ConnectionEnd::kExitRequested;
    }

    if (auto miner = current_miner()) {
        const auto& text = subscribed->body.graffiti;
        std::vector<std::uint8_t> graffiti(text.begin(), text.end());
        co_await miner->set_graffiti(std::move(graffiti));
    }
    co_return co_await handle_io_message(*session, *inbox);
}

template <class Stream>
asio::awaitable<StratumClient::ConnectionEnd> StratumClient::handle_io_message(
    PoolSession<Stream>& session, ConnectionInbox& inbox) {
    std::minstd_rand coin(std::random_device{}());
    for (;;) {
        auto event = co_await inbox.next(coin);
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
            if (auto error = co_await session.writer.send(message)) {
                log().error("[Stratum submit] {}", error->text);
            }
            continue;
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
            log().debug("message id({}) method({}) target({})", target->id, target->method,
                        target->body.target);
            if (miner) co_await miner->set_target(std::move(target->body.target));
        } else if (auto* notify = std::get_if<MiningNotifyMessage>(&message)) {
            log().debug("message id({}) method({}) mining request id({}) header({})", notify->id,
                        notify->method, notify->body.miningRequestId, notify->body.header);
            if (miner) {
                co_await miner->new_work(std::move(notify->body.header),
                                         notify->body.miningRequestId);
            }
        } else if (auto* wait = std::get_if<MiningWaitForWorkMessage>(&message)) {
            log().debug("message id({}) method({})", wait->id, wait->method);
            if (miner) co_await miner->wait_for_work();
        }
        // Subscribe, subscription and submit messages have no business coming from the
        // pool; they are dropped without a word.
    }
}

}  // namespace tazmer::stratum
