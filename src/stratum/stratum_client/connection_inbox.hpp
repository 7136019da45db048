#pragma once
// Everything one pool connection's I/O loop waits on: the bounded request queue fed by
// submit and stop, and the decoded pool lines fed by the connection's reader. The loop
// never cancels a pending wait on either source (a cancelled wait can swallow a value
// that was already handed over); instead every producer rings a shared doorbell after
// its value is in place, and the loop polls both sources each time it wakes.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <cstddef>
#include <random>
#include <variant>

#include "stratum/message/stratum_error.hpp"
#include "stratum/message/stratum_message.hpp"
#include "stratum/stratum_client/stratum_client_request.hpp"

namespace tazmer::stratum {

struct PoolStreamEnd {};

// One item of the pool's side of the connection, as the line reader yields it.
using PoolItem = std::variant<StratumMessage, StratumError, PoolStreamEnd>;

// The inbox was closed: the connection is over.
struct InboxClosed {};

using InboxEvent = std::variant<StratumClientRequest, PoolItem, InboxClosed>;

class ConnectionInbox {
  public:
    static constexpr std::size_t kRequestCapacity = 1024;

    explicit ConnectionInbox(const asio::any_io_executor& executor);

    enum class PushOutcome { kQueued, kFull, kClosed };

    // Waits while the request queue is full; false once the connection is over.
    asio::awaitable<bool> push_request(StratumClientRequest request);
    // Never waits.
    PushOutcome try_push_request(StratumClientRequest request);
    // Waits until the loop has taken the previous item; false once the connection is over.
    asio::awaitable<bool> push_pool_item(PoolItem item);

    // The next request or pool item. When both are ready, which comes first is a coin toss.
    asio::awaitable<InboxEvent> next(std::minstd_rand& coin);
    // Only the pool's side (the subscription handshake reads nothing else).
    asio::awaitable<InboxEvent> next_pool_item();

    // Drops what is queued; pending and later pushes fail at once.
    void close();
    bool closed() const { return closed_.load(); }

  private:
    using RequestChannel =
        asio::experimental::concurrent_channel<void(asio::error_code, StratumClientRequest)>;
    using PoolItemChannel =
        asio::experimental::concurrent_channel<void(asio::error_code, PoolItem)>;
    using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    bool try_take_request(InboxEvent& out);
    bool try_take_pool_item(InboxEvent& out);
    asio::awaitable<bool> wait_for_doorbell();
    void ring();

    RequestChannel requests_;
    PoolItemChannel pool_items_;
    Doorbell doorbell_;
    std::atomic<bool> closed_{false};
};

}  // namespace tazmer::stratum
