#pragma once
// Keeps the miner connected to a pool: connects (TCP, optionally TLS), subscribes,
// relays work from the pool to the Miner and shares from the Miner to the pool, and
// retries every 2 seconds after any failure until stopped. Every step of a connection is
// bounded in time; after three failed attempts in a row it moves on to the next pool in
// the list, and from a backup it returns to the primary once a probe shows it is back.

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

#include "stratum/stratum_client/miner_handle.hpp"
#include "stratum/stratum_client/stratum_client_config.hpp"

namespace tazmer::stratum {

class ConnectionInbox;
template <class Stream>
struct PoolSession;

class StratumClient : public std::enable_shared_from_this<StratumClient> {
  public:
    // Failed attempts in a row on one pool before the next pool is tried.
    static constexpr unsigned kFailuresBeforeSwitch = 3;

    static std::shared_ptr<StratumClient> create(asio::any_io_executor executor,
                                                 StratumClientConfig config);

    StratumClient(const StratumClient&) = delete;
    StratumClient& operator=(const StratumClient&) = delete;

    asio::awaitable<void> set_miner(std::weak_ptr<MinerHandle> miner);
    // Starts the client task unless one runs; returns once the task is under way.
    asio::awaitable<void> start();
    // Queues a share for the pool; dropped when no subscribed connection can take it.
    // Waits for room at most as long as the connection lives.
    asio::awaitable<void> submit(std::uint32_t mining_request_id, std::string randomness);

    enum class TrySubmit { kQueued, kQueueFull, kEarlierConnection };
    // Queues a share on connection `session` (see session()) without waiting.
    TrySubmit try_submit(std::uint64_t session, std::uint32_t mining_request_id,
                         std::string randomness);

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
    };
    Counters counters() const;
    // The pool in use, as an index into the configured list (0: the primary).
    std::size_t current_pool() const { return current_pool_.load(); }
    // That pool as logged (HOST:PORT) and whether it is reached over TLS.
    const PoolAddress& pool_address(std::size_t index) const { return config_.pools.at(index); }
    // Unix time of the last line from a pool, 0 before the first.
    std::int64_t last_line_unix() const { return last_line_unix_.load(); }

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
    // Ends the connection, to go back to the primary, if the primary accepts one.
    static asio::awaitable<void> probe_primary(std::shared_ptr<StratumClient> self,
                                               std::weak_ptr<LiveConnection> connection);
    void switch_pool(std::size_t pool_index);
    // Some TLS pool would be accepted with whatever certificate it shows.
    bool tls_unchecked_somewhere() const;
    template <class Stream>
    asio::awaitable<ConnectionEnd> handle_io_message(PoolSession<Stream>& session,
                                                     ConnectionInbox& inbox, LiveConnection& live);

    std::shared_ptr<ConnectionInbox> current_request_sender();
    std::shared_ptr<MinerHandle> current_miner();
    void finish_task();

    asio::strand<asio::any_io_executor> strand_;
    const StratumClientConfig config_;

    // Guards only the copying and storing of the two pointers below, never a wait.
    std::mutex pointers_mutex_;
    std::weak_ptr<MinerHandle> miner_;
    std::shared_ptr<ConnectionInbox> request_sender_;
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
    // When the primary is next probed while on a backup; touched only on the strand.
    std::chrono::steady_clock::time_point next_probe_at_{};
};

}  // namespace tazmer::stratum
