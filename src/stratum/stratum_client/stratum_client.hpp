#pragma once
// Keeps the miner connected to a pool: connects (TCP, optionally TLS), subscribes,
// relays work from the pool to the Miner and shares from the Miner to the pool, and
// retries after any failure until stopped. Every step of a connection is bounded in time.
// Which pool comes next and after what wait is FailoverPolicy's decision: backups after
// three failures in a row, waits that grow with jitter, the return to the primary once a
// probe subscribes there. Each connection has a reader and a writer of its own, so a pool
// that reads slowly never holds up its own new work.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "stratum/message/stratum_message.hpp"
#include "stratum/stratum_client/failover_policy.hpp"
#include "stratum/stratum_client/miner_handle.hpp"
#include "stratum/stratum_client/repeat_log.hpp"
#include "stratum/stratum_client/stratum_client_config.hpp"

namespace tazmer::stratum {

class SubmitQueue;
template <class Stream>
struct PoolSession;

class StratumClient : public std::enable_shared_from_this<StratumClient> {
  public:
    static std::shared_ptr<StratumClient> create(asio::any_io_executor executor,
                                                 StratumClientConfig config);

    StratumClient(const StratumClient&) = delete;
    StratumClient& operator=(const StratumClient&) = delete;

    asio::awaitable<void> set_miner(std::weak_ptr<MinerHandle> miner);
    // Starts the client task unless one runs; returns once the task is under way.
    asio::awaitable<void> start();
    enum class TrySubmit { kQueued, kEarlierConnection };
    // Queues a share on connection `session` (see session()) without waiting. A full
    // queue drops its oldest share to make room (see Counters::submits_dropped).
    TrySubmit try_submit(std::uint64_t session, std::uint32_t mining_request_id,
                         std::string randomness);
    // The most shares a connection holds back while its pool reads slowly.
    static std::size_t submit_queue_limit();

    // Asks the task to end: a live connection is closed at once, without queueing behind
    // shares; otherwise the task ends at its next retry point.
    asio::awaitable<void> stop();

    // The pool accepted the subscription of the live connection.
    bool connected() const;
    bool running() const;
    // The number of the live subscribed connection, 0 while there is none. Never reused.
    std::uint64_t session() const { return session_.load(); }

    struct Counters {
        // Attempts that followed a failed attempt or an ended connection.
        std::uint64_t reconnects = 0;
        // Moves from one pool of the list to another.
        std::uint64_t pool_switches = 0;
        // Queued shares dropped unsent, oldest first, to make room for newer ones.
        std::uint64_t submits_dropped = 0;
    };
    Counters counters() const;
    // The pool in use, as an index into the configured list (0: the primary).
    std::size_t current_pool() const { return current_pool_.load(); }
    // That pool as logged (HOST:PORT) and whether it is reached over TLS.
    const PoolAddress& pool_address(std::size_t index) const { return config_.pools.at(index); }
    // Unix time of the last line read from a pool, 0 before the first.
    std::int64_t last_line_unix() const { return last_line_unix_.load(); }

    // While on a backup, the primary is probed this often: the configured interval,
    // doubled (up to an hour) each time a return to the primary fails at once.
    std::chrono::milliseconds probe_interval() const {
        return std::chrono::milliseconds(probe_interval_ms_.load());
    }

  private:
    enum class ConnectionEnd { kExitRequested, kOther };
    void note_line();
    struct AttemptEnd {
        ConnectionEnd end = ConnectionEnd::kOther;
        bool subscribed = false;
        // Why the attempt failed, or why the watchdog ended the connection.
        std::optional<std::string> failure;
        // From the subscription to the end of the connection.
        std::chrono::steady_clock::duration lifetime{};
        // A probe found the primary pool back while this connection was on a backup.
        bool back_to_primary = false;
        // The pool accepted the connection (TCP and TLS) before it failed.
        bool accepted = false;

        static AttemptEnd exit_requested(bool subscribed) {
            AttemptEnd attempt;
            attempt.end = ConnectionEnd::kExitRequested;
            attempt.subscribed = subscribed;
            return attempt;
        }
        static AttemptEnd failed(std::string reason) {
            AttemptEnd attempt;
            attempt.failure = std::move(reason);
            return attempt;
        }
    };
    struct LiveConnection;
    struct OpenedStream;

    StratumClient(asio::any_io_executor executor, StratumClientConfig config);

    asio::awaitable<void> run_task();
    // Connects to the pool (and for TLS shakes hands), each step bounded in time.
    asio::awaitable<OpenedStream> open_stream(std::size_t pool_index);
    asio::awaitable<AttemptEnd> attempt_connection(std::size_t pool_index);
    template <class Stream>
    asio::awaitable<AttemptEnd> handle_stratum_connect(std::shared_ptr<PoolSession<Stream>>,
                                                       std::size_t pool_index);
    // The write-stall limit, the subscription deadline, the work timeout and, on a
    // backup, the primary probes.
    static asio::awaitable<void> watch_connection(std::shared_ptr<StratumClient> self,
                                                  std::weak_ptr<LiveConnection> connection,
                                                  std::size_t pool_index);
    // Ends the connection, to go back to the primary, if the primary takes a subscription.
    static asio::awaitable<void> probe_primary(std::shared_ptr<StratumClient> self,
                                               std::weak_ptr<LiveConnection> connection);
    // Subscribes on a probe connection, bounded by the subscription limit; the reason on
    // failure.
    template <class Stream>
    asio::awaitable<std::optional<std::string>> probe_subscription(
        std::shared_ptr<PoolSession<Stream>> session);
    // Sends the subscription and reads the reply; the reason on failure. `report` logs
    // what went wrong as errors (not for probes).
    template <class Stream>
    asio::awaitable<std::variant<MiningSubscribedMessage, std::string>> subscribe(
        PoolSession<Stream>& session, LiveConnection* live, bool report);
    // Carries out the policy's decision on where the next attempt goes.
    void apply(const FailoverDecision& decision);
    // The shares dropped unsent, at most one line a minute.
    void report_dropped_submits();
    // Some TLS pool would be accepted with whatever certificate it shows.
    bool tls_unchecked_somewhere() const;
    // The connection's reader: hands every pool line to the Miner as it is read.
    template <class Stream>
    asio::awaitable<ConnectionEnd> read_pool_lines(PoolSession<Stream>& session,
                                                   LiveConnection& live, std::size_t pool_index);
    // The connection's writer: sends the queued shares until the connection ends.
    template <class Stream>
    static asio::awaitable<void> write_submits(std::shared_ptr<PoolSession<Stream>> session,
                                               std::shared_ptr<SubmitQueue> queue,
                                               std::shared_ptr<LiveConnection> live);

    std::shared_ptr<SubmitQueue> current_request_sender();
    std::shared_ptr<MinerHandle> current_miner();
    void finish_task();

    asio::strand<asio::any_io_executor> strand_;
    const StratumClientConfig config_;

    // Guards only the copying and storing of the two pointers below, never a wait.
    std::mutex pointers_mutex_;
    std::weak_ptr<MinerHandle> miner_;
    std::shared_ptr<SubmitQueue> request_sender_;
    std::weak_ptr<LiveConnection> live_;

    std::atomic<std::uint64_t> id_counter_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> session_{0};
    std::uint64_t last_session_ = 0;  // only the client task touches it

    std::atomic<std::size_t> current_pool_{0};
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<std::uint64_t> pool_switches_{0};
    std::atomic<std::int64_t> last_line_unix_{0};
    std::atomic<std::uint64_t> submits_dropped_{0};
    // Dropped and not yet in a log line.
    std::atomic<std::uint64_t> unreported_drops_{0};

    // Touched only on the strand:
    // when the primary is next probed while on a backup;
    std::chrono::steady_clock::time_point next_probe_at_{};
    // the retry and failover decisions, and the lines that repeat while a pool stays in
    // trouble;
    FailoverPolicy policy_;
    LinePacer drop_lines_{std::chrono::minutes(1)};
    // The policy's probe interval, for reading from any thread.
    std::atomic<std::chrono::milliseconds::rep> probe_interval_ms_;
};

}  // namespace tazmer::stratum
