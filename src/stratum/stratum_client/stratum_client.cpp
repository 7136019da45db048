/*
 * Runs the client task: a loop on the strand that attempts a connection to the current pool, hands
 * the outcome to the failover policy, logs its report, applies the decision and sleeps for its
 * wait. Other threads reach the task only through atomics and through pointers copied under
 * pointers_mutex_. try_submit pushes shares into the current connection's queue; stop sets a flag
 * and closes the live connection from the strand. The task clears running_ through finish_task on
 * each way out, including an exception.
 */
#include "stratum/stratum_client/stratum_client.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <random>
#include <utility>
#include <vector>

#include "runtime/spawn_logged.hpp"
#include "runtime/started.hpp"
#include "stratum/stratum_client/client_connection_state.hpp"
#include "stratum/stratum_client/submit_queue.hpp"
#include "stratum/stratum_client/tls_context.hpp"

namespace tazmer::stratum {

using client_detail::kNoThrow;
using client_detail::log;
using client_detail::write;

namespace {

std::vector<std::string> pool_names(const std::vector<PoolAddress>& pools) {
    std::vector<std::string> names;
    for (const auto& pool : pools) names.push_back(pool.display());
    return names;
}

// Each rig its own seed, so rigs that lose a pool together do not draw the same waits.
RandomSource seeded_random() {
    std::random_device device;
    // random_device returns one unsigned int per call, so two calls are shifted and joined into a
    // 64-bit seed.
    const std::uint64_t seed = (std::uint64_t{device()} << 32) | device();
    // The engine is moved into the lambda, which is mutable so that each call advances it.
    return [engine = std::mt19937_64(seed)]() mutable { return engine(); };
}

}  // namespace

std::shared_ptr<StratumClient> StratumClient::create(asio::any_io_executor executor,
                                                     StratumClientConfig config) {
    // The constructor is private, so create calls new itself. Every client is therefore owned by a
    // shared_ptr, which shared_from_this in start and stop relies on.
    return std::shared_ptr<StratumClient>(
        new StratumClient(std::move(executor), std::move(config)));
}

// policy_ is built from config_, which is declared before it. probe_interval_ms_ is declared after
// policy_, so reading the policy here sees it already built.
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
        // The primary (index 0) may get a different check from the backups under the same
        // verification setting.
        const PeerCheck check = peer_check_for(config_.tls_verification, i == 0);
        // A pool counts as unchecked when the chain is not verified and no pin is set.
        if (!check.verify_chain && !check.pin) return true;
    }
    return false;
}

void StratumClient::apply(const FailoverDecision& decision) {
    for (const auto& line : decision.plan) write(line);
    // The interval is republished after every decision, since the policy may have changed it.
    probe_interval_ms_.store(policy_.probe_interval().count());
    if (!decision.switched) return;
    current_pool_.store(decision.pool);
    pool_switches_.fetch_add(1);
    // Only a move to a backup schedules the next probe of the primary.
    if (decision.pool != 0) next_probe_at_ = std::chrono::steady_clock::now() + probe_interval();
}

void StratumClient::report_dropped_submits() {
    // The pacer is consulted only when drops are waiting, so an empty check never uses up the
    // minute's line.
    if (unreported_drops_.load() == 0 || !drop_lines_.due()) return;
    // exchange takes the count and resets it in one step, so drops added by another thread after
    // it are kept for the next line.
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
    // The first check avoids clearing stop_requested_ under a task that is running. The exchange
    // then lets only one of two racing callers spawn.
    if (running_.load()) co_return;
    stop_requested_.store(false);
    if (running_.exchange(true)) co_return;

    auto task = [self = shared_from_this()](Started started) -> asio::awaitable<void> {
        // notify comes before the loop, so start returns as soon as the task has begun.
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

StratumClient::TrySubmit StratumClient::try_submit(std::uint64_t session,
                                                   std::uint32_t mining_request_id,
                                                   std::string randomness) {
    log().trace("submit {} {}", mining_request_id, randomness);
    auto sender = current_request_sender();
    // The sender is replaced before the session number moves on, so a matching number
    // read after it means the sender belongs to that very connection.
    if (session == 0 || session_.load() != session || !sender) return TrySubmit::kEarlierConnection;
    // Message ids come from one counter shared by all connections, so they never repeat within a
    // client.
    MiningSubmitMessage message{static_cast<std::int64_t>(id_counter_.fetch_add(1)),
                                "mining.submit",
                                {mining_request_id, std::move(randomness)}};
    switch (sender->push(std::move(message))) {
        // The new share is queued either way. The dropped one is counted both in the total and in
        // the count still to be logged.
        case SubmitQueue::PushOutcome::kQueuedOldestDropped:
            submits_dropped_.fetch_add(1);
            unreported_drops_.fetch_add(1);
            return TrySubmit::kQueued;
        case SubmitQueue::PushOutcome::kQueued:
            return TrySubmit::kQueued;
        // A closed queue means the connection ended between the session check and the push.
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
            // Locking the weak pointer means a connection that has already ended is left alone.
            live = self->live_.lock();
        }
        if (!live) return;
        // exit_requested is set before close, so the connection's code can tell this end apart
        // from a pool failure.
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
        // The index is read afresh each round, since apply may have moved it.
        const std::size_t pool_index = current_pool_.load();
        const AttemptEnd attempt = co_await attempt_connection(pool_index);
        if (attempt.end == ConnectionEnd::kExitRequested) {
            connected_.store(false);
            // running() stays true until the miner's wait_for_work returns and finish_task runs.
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
        // A stop that arrived during the attempt ends the loop after the report but before apply,
        // so the current pool and the switch count stay as they were.
        if (stop_requested_.load()) break;
        apply(decision);
        // A zero wait retries at once, without a timer.
        if (decision.wait.count() > 0) {
            asio::steady_timer timer(strand_, decision.wait);
            co_await timer.async_wait(kNoThrow);
            // A stop that arrived during the sleep must not be followed by a connection
            // that nothing would ever stop.
            if (stop_requested_.load()) break;
        }
        // Counted only when the loop goes round again, so a stop never adds a reconnect.
        reconnects_.fetch_add(1);
    }
    finish_task();
}

}  // namespace tazmer::stratum
