#pragma once
// What the Miner needs of the pool client, so the mining task can be exercised without
// a pool.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tazmer::miner {

// What became of a share handed to the pool client without waiting.
enum class SubmitOutcome {
    kQueued,
    kQueueFull,         // the connection's queue is full
    kEarlierConnection  // the connection it was found for has ended
};

// What the pool connection looks like from outside, for the API.
struct PoolStatus {
    std::string address;  // HOST:PORT of the pool in use
    bool connected = false;
    bool tls = false;
    std::uint64_t reconnects = 0;
    std::uint64_t switches = 0;
    std::int64_t last_line_unix = 0;  // 0: no line yet
    // Shares queued on a connection and dropped unsent, oldest first, for newer ones.
    std::uint64_t submits_dropped = 0;
};

class PoolLink {
  public:
    virtual ~PoolLink() = default;
    // The pool accepted the subscription of the current connection.
    virtual bool connected() const = 0;
    // The number of the live subscribed connection; 0 while there is none. Numbers are
    // never reused, so work from one connection is never taken for another's.
    virtual std::uint64_t session() const = 0;
    virtual asio::awaitable<void> start() = 0;
    virtual asio::awaitable<void> stop() = 0;
    // Queues a share on connection `session` without waiting.
    virtual SubmitOutcome try_submit(std::uint64_t session, std::uint32_t mining_request_id,
                                     std::string randomness) = 0;
    // The limit of the connection's share queue, for log lines.
    virtual std::size_t queue_limit() const = 0;
    virtual PoolStatus status() const { return PoolStatus{{}, connected()}; }
};

}  // namespace tazmer::miner
