#pragma once
// The shares waiting to go out on one pool connection, between the Miner (any thread)
// and the connection's writer. Bounded: when it is full the oldest share gives way to
// the newest, since the oldest is the likeliest to be for work the pool has replaced.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "stratum/message/stratum_message.hpp"

namespace tazmer::stratum {

class SubmitQueue {
  public:
    static constexpr std::size_t kCapacity = 1024;

    explicit SubmitQueue(const asio::any_io_executor& executor, std::size_t capacity = kCapacity);

    enum class PushOutcome { kQueued, kQueuedOldestDropped, kClosed };
    // Never waits.
    PushOutcome push(MiningSubmitMessage message);
    // The oldest share, once there is one; nullopt once the queue is closed.
    asio::awaitable<std::optional<MiningSubmitMessage>> next();
    // Drops what is queued; later pushes fail and a waiting next() returns nullopt.
    void close();
    bool closed() const;
    std::size_t size() const;

  private:
    using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards the two below, never held across a wait
    std::deque<MiningSubmitMessage> queue_;
    bool closed_ = false;
    // Rung after every push; one pending ring is enough to wake the writer.
    Doorbell doorbell_;
};

}  // namespace tazmer::stratum
