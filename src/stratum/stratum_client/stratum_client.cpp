#include "stratum/stratum_client/stratum_client.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logging/escape.hpp"
#include "logging/logging.hpp"
#include "runtime/spawn_logged.hpp"
#include "runtime/started.hpp"
#include "stratum/stratum_client/pool_connector.hpp"
#include "stratum/stratum_client/pool_session.hpp"
#include "stratum/stratum_client/submit_queue.hpp"
#include "stratum/stratum_client/tls_context.hpp"

namespace tazmer::stratum {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kStratumClientTarget);
    return logger;
}

void log_task_failure(const std::string& text) {
    log().error("{}", text);
}

void write(const LogLine& line) {
    log().log(line.level, "{}", line.text);
}

std::vector<std::string> pool_names(const std::vector<PoolAddress>& pools) {
    std::vector<std::string> names;
    for (const auto& pool : pools) names.push_back(pool.display());
    return names;
}

// Each rig its own seed, so rigs that lose a pool together do not draw the same waits.
RandomSource seeded_random() {
    std::random_device device;
    const std::uint64_t seed = (std::uint64_t{device()} << 32) | device();
    return [engine = std::mt19937_64(seed)]() mutable { return engine(); };
}

}  // namespace

// What stop() and the watchdog need of the live connection. Touched only on the client's
// strand.
struct StratumClient::LiveConnection {
    std::function<void()> close_stream;
    // Ends the connection: its reader and writer return, without reporting an error.
    void close() {
        closed = true;
        if (close_stream) close_stream();
    }
    bool closed = false;
    bool exit_requested = false;
    // When the line being written was handed to the socket; empty between writes.
    std::optional<std::chrono::steady_clock::time_point> write_started;
    // Until the pool accepts the subscription.
    std::optional<std::chrono::steady_clock::time_point> subscription_deadline;
    // The last line read from the pool, from the subscription on.
    std::optional<std::chrono::steady_clock::time_point> last_line;
    // Why the watchdog ended the connection.
    std::optional<std::string> ended_because;
    bool back_to_primary = false;
    // A probe of the primary is under way.
    bool probing = false;
};

// A connected stream ready for the subscription, or why there is none.
struct StratumClient::OpenedStream {
    std::variant<std::shared_ptr<PoolSession<TcpPoolStream>>,
                 std::shared_ptr<PoolSession<TlsPoolStream>>, ConnectError>
        value;
};

std::shared_ptr<StratumClient> StratumClient::create(asio::any_io_executor executor,
                                                     StratumClientConfig config) {
    return std::shared_ptr<StratumClient>(
        new StratumClient(std::move(executor), std::move(config)));
}

StratumClient::StratumClient(asio::any_io_executor executor, StratumClientConfig config)
    : strand_(asio::make_strand(std::move(executor))),
      config_(std::move(config)),
      policy_(pool_names(config_.pools), config_.timings.failover(), seeded_random()),
      probe_interval_ms_(policy_.probe_interval().count()) {}

void StratumClient::note_line() {
    last_line_unix_.store(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

StratumClient::Counters StratumClient::counters() const {
    return Counters{reconnects_.load(), pool_switches_.load(), submits_dropped_.load()};
}

bool StratumClient::tls_unchecked_somewhere() const {
    for (std::size_t i = 0; i < config_.pools.size(); ++i) {
        if (config_.pools[i].scheme != PoolAddress::Scheme::kTls) continue;
        const PeerCheck check = peer_check_for(config_.tls_verification, i == 0);
        if (!check.verify_chain && !check.pin) return true;
    }
    return false;
}

void StratumClient::apply(const FailoverDecision& decision) {
    for (const auto& line : decision.plan) write(line);
    probe_interval_ms_.store(policy_.probe_interval().count());
    if (!decision.switched) return;
    current_pool_.store(decision.pool);
    pool_switches_.fetch_add(1);
    if (decision.pool != 0) next_probe_at_ = std::chrono::steady_clock::now() + probe_interval();
}

void StratumClient::report_dropped_submits() {
    if (unreported_drops_.load() == 0 || !drop_lines_.due()) return;
    log().warn(
        "Dropped {} unsent shares, oldest first: the pool takes them more slowly than "
        "they come (queue limit {})",
        unreported_drops_.exchange(0), SubmitQueue::kCapacity);
}

std::size_t StratumClient::submit_queue_limit() {
    return SubmitQueue::kCapacity;
}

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

std::shared_ptr<SubmitQueue> StratumClient::current_request_sender() {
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
    // g++ 12 workaround: see README, Development.
    asio::any_io_executor executor = strand_;
    std::string name = "stratum client";
    co_await spawn_with_started(std::move(executor), std::move(task), std::move(name));
}

asio::awaitable<void> StratumClient::submit(std::uint32_t mining_request_id,
                                            std::string randomness) {
    if (!connected_.load()) {
        log().trace("submit {} {}", mining_request_id, randomness);
        co_return;
    }
    try_submit(session_.load(), mining_request_id, std::move(randomness));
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
    switch (sender->push(std::move(message))) {
        case SubmitQueue::PushOutcome::kQueuedOldestDropped:
            submits_dropped_.fetch_add(1);
            unreported_drops_.fetch_add(1);
            return TrySubmit::kQueued;
        case SubmitQueue::PushOutcome::kQueued:
            return TrySubmit::kQueued;
        case SubmitQueue::PushOutcome::kClosed:
            break;
    }
    return TrySubmit::kEarlierConnection;
}

asio::awaitable<void> StratumClient::stop() {
    if (!running_.load()) co_return;
    stop_requested_.store(true);
    // Closing the connection from the strand ends whatever its reader and writer wait
    // on, a write to a pool that stopped reading included.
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
    log().info("Connecting to pool({})...", config_.pools.front().display());
    if (tls_unchecked_somewhere()) {
        log().info(
            "TLS certificates are not verified; --tls_verify or --tls_fingerprint checks them");
    }
    for (;;) {
        const std::size_t pool_index = current_pool_.load();
        const AttemptEnd attempt = co_await attempt_connection(pool_index);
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

        AttemptOutcome outcome;
        outcome.pool = pool_index;
        outcome.accepted = attempt.accepted;
        outcome.subscribed = attempt.subscribed;
        outcome.failure = attempt.failure;
        outcome.subscribed_for = attempt.lifetime;
        outcome.back_to_primary = attempt.back_to_primary;
        const FailoverDecision decision = policy_.after(outcome);
        for (const auto& line : decision.report) write(line);
        if (stop_requested_.load()) break;
        apply(decision);
        if (decision.wait.count() > 0) {
            asio::steady_timer timer(strand_, decision.wait);
            co_await timer.async_wait(kNoThrow);
            // A stop that arrived during the sleep must not be followed by a connection
            // that nothing would ever stop.
            if (stop_requested_.load()) break;
        }
        reconnects_.fetch_add(1);
    }
    finish_task();
}

asio::awaitable<StratumClient::OpenedStream> StratumClient::open_stream(std::size_t pool_index) {
    const PoolAddress& pool = config_.pools[pool_index];
    auto opened = co_await connect_to_pool(pool, config_.timings.connect);
    if (auto* error = std::get_if<ConnectError>(&opened)) co_return OpenedStream{*error};
    auto socket = std::get<asio::ip::tcp::socket>(std::move(opened));

    if (pool.scheme != PoolAddress::Scheme::kTls) {
        co_return OpenedStream{std::make_shared<PoolSession<TcpPoolStream>>(std::move(socket))};
    }
    auto context = create_pool_tls_context(config_.tls_verification.ca_file);
    if (auto* error = std::get_if<std::string>(&context))
        co_return OpenedStream{ConnectError{*error}};
    auto session = std::make_shared<PoolSession<TlsPoolStream>>(
        std::move(socket), std::get<asio::ssl::context>(std::move(context)));
    const PeerCheck check = peer_check_for(config_.tls_verification, pool_index == 0);
    if (auto failed =
            co_await tls_handshake(session->stream, pool, check, config_.timings.tls_handshake)) {
        co_return OpenedStream{std::move(*failed)};
    }
    co_return OpenedStream{std::move(session)};
}

asio::awaitable<StratumClient::AttemptEnd> StratumClient::attempt_connection(
    std::size_t pool_index) {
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

asio::awaitable<void> StratumClient::watch_connection(std::shared_ptr<StratumClient> self,
                                                      std::weak_ptr<LiveConnection> connection,
                                                      std::size_t pool_index) {
    const auto& config = self->config_;
    const auto work_timeout = config.work_timeout;
    const auto write_stall = config.timings.write_stall;
    auto shortest = std::min(config.timings.subscription_reply, write_stall);
    if (work_timeout.count() > 0) shortest = std::min(shortest, work_timeout);
    if (pool_index != 0) shortest = std::min(shortest, self->probe_interval());
    const auto period = std::clamp<std::chrono::milliseconds>(
        shortest / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
    const std::string pool = config.pools[pool_index].display();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(kNoThrow);
        self->report_dropped_submits();
        auto live = connection.lock();
        if (!live || live->closed) co_return;  // gone, or ended by the probe or a stop
        const auto now = std::chrono::steady_clock::now();
        // A write that makes no progress would otherwise hold every share behind it for
        // good; the reader goes on meanwhile, so new work is not held up.
        if (live->write_started && now - *live->write_started >= write_stall) {
            const double seconds = std::chrono::duration<double>(write_stall).count();
            live->ended_because = fmt::format("the pool stopped reading for {:g} s", seconds);
            write(self->policy_.fault(
                FailoverPolicy::Fault::kWriteStall, pool_index, spdlog::level::err,
                *live->ended_because,
                fmt::format("Pool stopped reading for {:g} s, closing the connection", seconds)));
            live->close();
            co_return;
        }
        if (live->subscription_deadline && now >= *live->subscription_deadline) {
            live->ended_because = timed_out(ConnectStep::kSubscriptionReply).text;
            live->close();
            co_return;
        }
        if (live->last_line && work_timeout.count() > 0 && now - *live->last_line >= work_timeout) {
            const double seconds = std::chrono::duration<double>(work_timeout).count();
            live->ended_because = fmt::format("no line for {:g} s", seconds);
            write(self->policy_.fault(
                FailoverPolicy::Fault::kWorkTimeout, pool_index, spdlog::level::warn,
                *live->ended_because,
                fmt::format("No line from pool({}) for {:g} s, reconnecting", pool, seconds)));
            live->close();
            co_return;
        }
        if (pool_index == 0 || !live->last_line || live->probing || now < self->next_probe_at_) {
            continue;
        }
        // Beside this loop: a probe may take the connect, handshake and subscription
        // limits, and the deadlines above must not wait for it.
        self->next_probe_at_ = now + self->probe_interval();
        live->probing = true;
        spawn_logged(self->strand_, probe_primary(self, connection), "primary probe",
                     log_task_failure);
    }
}

asio::awaitable<void> StratumClient::probe_primary(std::shared_ptr<StratumClient> self,
                                                   std::weak_ptr<LiveConnection> connection) {
    // The probe goes as far as a real return would, through the subscription, so a
    // primary behind a proxy that accepts but whose pool is dead does not pull the miner
    // off a working backup; it closes once subscribed. Mining on the backup goes on.
    auto probe = co_await self->open_stream(0);
    std::optional<std::string> failure;
    if (auto* error = std::get_if<ConnectError>(&probe.value)) {
        failure = error->text;
    } else if (auto* tcp = std::get_if<std::shared_ptr<PoolSession<TcpPoolStream>>>(&probe.value)) {
        auto session = std::move(*tcp);
        failure = co_await self->probe_subscription(std::move(session));
    } else {
        auto session =
            std::get<std::shared_ptr<PoolSession<TlsPoolStream>>>(std::move(probe.value));
        failure = co_await self->probe_subscription(std::move(session));
    }
    if (failure) {
        log().debug("Probe of pool({}) failed: {}", self->config_.pools.front().display(),
                    *failure);
    }
    auto live = connection.lock();
    if (!live) co_return;
    live->probing = false;
    if (failure || live->closed) co_return;
    live->back_to_primary = true;
    live->close();
}

template <class Stream>
asio::awaitable<std::optional<std::string>> StratumClient::probe_subscription(
    std::shared_ptr<PoolSession<Stream>> session) {
    // Closing the stream is what bounds the wait: a TLS read is never cancelled midway.
    auto deadline =
        std::make_shared<asio::steady_timer>(strand_, config_.timings.subscription_reply);
    auto timed_out_flag = std::make_shared<bool>(false);
    deadline->async_wait([session, timed_out_flag](asio::error_code ec) {
        if (ec) return;
        *timed_out_flag = true;
        session->close();
    });
    auto outcome = co_await subscribe(*session, nullptr, false);
    deadline->cancel();
    session->close();
    if (*timed_out_flag) co_return timed_out(ConnectStep::kSubscriptionReply).text;
    if (auto* reason = std::get_if<std::string>(&outcome)) co_return *reason;
    co_return std::nullopt;
}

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

}  // namespace tazmer::stratum
