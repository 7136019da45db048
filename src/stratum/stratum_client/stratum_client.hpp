#pragma once
// Keeps the miner connected to one pool: connects (TCP, optionally TLS), subscribes,
// relays work from the pool to the Miner and shares from the Miner to the pool, and
// retries every 2 seconds after any failure until stopped.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "stratum/stratum_client/miner_handle.hpp"
#include "stratum/stratum_client/stratum_client_config.hpp"

namespace tazmer::stratum {

class ConnectionInbox;
template <class Stream>
struct PoolSession;

class StratumClient : public std::enable_shared_from_this<StratumClient> {
  public:
    // How long the task waits after a failed attempt or a lost connection.
    static constexpr std::chrono::seconds kRetryDelay{2};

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

  private:
    enum class ConnectionEnd { kExitRequested, kOther };
    struct AttemptEnd {
        ConnectionEnd end = ConnectionEnd::kOther;
        bool subscribed = false;
    };
    struct LiveConnection;

    StratumClient(asio::any_io_executor executor, StratumClientConfig config);

    asio::awaitable<void> run_task();
    asio::awaitable<AttemptEnd> attempt_connection();
    template <class Stream>
    asio::awaitable<AttemptEnd> handle_stratum_connect(std::shared_ptr<PoolSession<Stream>>);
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
};

}  // namespace tazmer::stratum
