// One connection once its stream is open: the subscription, then the reader that hands
// every pool line to the Miner and the writer that sends the queued shares.

#include <utility>
#include <vector>

#include "logging/escape.hpp"
#include "runtime/spawn_logged.hpp"
#include "stratum/stratum_client/client_connection_state.hpp"
#include "stratum/stratum_client/stratum_client.hpp"
#include "stratum/stratum_client/submit_queue.hpp"

namespace tazmer::stratum {

using client_detail::log;
using client_detail::log_task_failure;
using client_detail::write;

template <class Stream>
asio::awaitable<std::variant<MiningSubscribedMessage, std::string>> StratumClient::subscribe(
    PoolSession<Stream>& session, LiveConnection* live, bool report) {
    MiningSubscribeMessage message{static_cast<std::int64_t>(id_counter_.fetch_add(1)),
                                   "mining.subscribe",
                                   {1, config_.worker_name, config_.address}};
    if (live) live->write_started = std::chrono::steady_clock::now();
    auto sent = co_await session.writer.send(message);
    if (live) live->write_started.reset();
    if (sent) {
        if (report) log().error("[Connect pool] {}", sent->text);
        co_return "cannot send the subscription: " + sent->text;
    }
    auto item = co_await session.reader.next();
    if (std::holds_alternative<typename LineReader<Stream>::EndOfStream>(item)) {
        co_return "subscription refused: the pool closed the connection";
    }
    if (auto* error = std::get_if<StratumError>(&item)) {
        if (live && live->closed) co_return "subscription refused: the pool closed the connection";
        if (report) log().error("[Connect pool] {}", error->text);
        co_return "unexpected reply to the subscription: " + error->text;
    }
    auto& reply = std::get<StratumMessage>(item);
    if (auto* subscribed = std::get_if<MiningSubscribedMessage>(&reply)) {
        co_return std::move(*subscribed);
    }
    if (report) log().error("connect pool error, unexpected response message");
    const std::string method = std::visit([](const auto& m) { return m.method; }, reply);
    co_return "unexpected reply to the subscription: " + logging::escape(method);
}

template <class Stream>
asio::awaitable<StratumClient::AttemptEnd> StratumClient::handle_stratum_connect(
    std::shared_ptr<PoolSession<Stream>> session, std::size_t pool_index) {
    write(policy_.connected(pool_index));

    auto queue = std::make_shared<SubmitQueue>(strand_);
    auto live = std::make_shared<LiveConnection>();
    live->close_stream = [queue, session] {
        queue->close();
        session->close();
    };
    {
        std::lock_guard lock(pointers_mutex_);
        request_sender_ = queue;
        live_ = live;
    }
    const auto failed = [&live](std::string reason) {
        AttemptEnd attempt = AttemptEnd::failed(live->ended_because.value_or(std::move(reason)));
        attempt.accepted = true;
        return attempt;
    };
    // A stop that looked for the connection just before it was stored is caught here.
    if (stop_requested_.load()) co_return AttemptEnd::exit_requested(false);
    live->subscription_deadline =
        std::chrono::steady_clock::now() + config_.timings.subscription_reply;
    spawn_logged(
        strand_,
        watch_connection(shared_from_this(), std::weak_ptr<LiveConnection>(live), pool_index),
        "connection watchdog", log_task_failure);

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

    auto reply = co_await subscribe(*session, live.get(), true);
    if (live->exit_requested) co_return AttemptEnd::exit_requested(false);
    if (auto* reason = std::get_if<std::string>(&reply)) co_return failed(std::move(*reason));
    auto& subscribed = std::get<MiningSubscribedMessage>(reply);
    const auto subscribed_at = std::chrono::steady_clock::now();
    live->subscription_deadline.reset();
    live->last_line = subscribed_at;
    note_line();
    log().debug("message id({}) method({}) stratum client id({}) graffiti({})", subscribed.id,
                logging::escape(subscribed.method), subscribed.body.clientId,
                logging::escape(subscribed.body.graffiti));

    // The sender above is already this connection's, so a share carrying this number
    // can only ever be queued here.
    session_.store(++last_session_);
    connected_.store(true);
    if (stop_requested_.load()) {
        log().debug("[Stratum client stoped]");
        co_return AttemptEnd::exit_requested(true);
    }

    if (auto miner = current_miner()) {
        const auto& text = subscribed.body.graffiti;
        std::vector<std::uint8_t> graffiti(text.begin(), text.end());
        co_await miner->set_graffiti(std::move(graffiti));
    }
    spawn_logged(strand_, write_submits(session, queue, live), "pool writer", log_task_failure);
    const ConnectionEnd end = co_await read_pool_lines(*session, *live, pool_index);
    AttemptEnd attempt;
    attempt.end = end;
    attempt.subscribed = true;
    attempt.accepted = true;
    attempt.failure = live->ended_because;
    attempt.lifetime = std::chrono::steady_clock::now() - subscribed_at;
    attempt.back_to_primary = live->back_to_primary;
    co_return attempt;
}

template <class Stream>
asio::awaitable<void> StratumClient::write_submits(std::shared_ptr<PoolSession<Stream>> session,
                                                   std::shared_ptr<SubmitQueue> queue,
                                                   std::shared_ptr<LiveConnection> live) {
    for (;;) {
        auto message = co_await queue->next();
        if (!message || live->closed) co_return;
        live->write_started = std::chrono::steady_clock::now();
        auto error = co_await session->writer.send(*message);
        live->write_started.reset();
        if (!error) continue;
        if (live->closed) co_return;
        log().error("[Stratum submit] {}", error->text);
        // A stream that failed a write is gone: further writes can hang, and the line
        // framing of what was half sent cannot be trusted.
        live->close();
        co_return;
    }
}

template <class Stream>
asio::awaitable<StratumClient::ConnectionEnd> StratumClient::read_pool_lines(
    PoolSession<Stream>& session, LiveConnection& live, std::size_t pool_index) {
    using EndOfStream = typename LineReader<Stream>::EndOfStream;
    for (;;) {
        auto item = co_await session.reader.next();
        if (live.exit_requested) {
            log().debug("[Stratum client stoped]");
            co_return ConnectionEnd::kExitRequested;
        }
        if (live.closed) co_return ConnectionEnd::kOther;  // the watchdog, a probe or the writer
        if (std::holds_alternative<EndOfStream>(item)) {
            // A pool that accepts and closes again and again says so once.
            write(policy_.fault(FailoverPolicy::Fault::kStreamClosed, pool_index,
                                spdlog::level::err, "closed",
                                "failed to read message from server"));
            co_return ConnectionEnd::kOther;
        }
        // Counted as read, whatever the Miner then does with it.
        live.last_line = std::chrono::steady_clock::now();
        note_line();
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

// Instantiated for both streams: the connection attempt and the primary probe are built
// in files of their own.
template asio::awaitable<StratumClient::AttemptEnd> StratumClient::handle_stratum_connect<
    TcpPoolStream>(std::shared_ptr<PoolSession<TcpPoolStream>>, std::size_t);
template asio::awaitable<StratumClient::AttemptEnd> StratumClient::handle_stratum_connect<
    TlsPoolStream>(std::shared_ptr<PoolSession<TlsPoolStream>>, std::size_t);
template asio::awaitable<std::variant<MiningSubscribedMessage, std::string>>
StratumClient::subscribe<TcpPoolStream>(PoolSession<TcpPoolStream>&, LiveConnection*, bool);
template asio::awaitable<std::variant<MiningSubscribedMessage, std::string>>
StratumClient::subscribe<TlsPoolStream>(PoolSession<TlsPoolStream>&, LiveConnection*, bool);

}  // namespace tazmer::stratum
