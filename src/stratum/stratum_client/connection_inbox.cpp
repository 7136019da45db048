#include "stratum/stratum_client/connection_inbox.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tazmer::stratum {
namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}

ConnectionInbox::ConnectionInbox(const asio::any_io_executor& executor)
    : requests_(executor, kRequestCapacity), pool_items_(executor, 1), doorbell_(executor, 1) {}

asio::awaitable<bool> ConnectionInbox::push_request(StratumClientRequest request) {
    auto [ec] = co_await requests_.async_send(asio::error_code{}, std::move(request), kNoThrow);
    if (ec) co_return false;
    ring();
    co_return true;
}

ConnectionInbox::PushOutcome ConnectionInbox::try_push_request(StratumClientRequest request) {
    if (closed_.load()) return PushOutcome::kClosed;
    if (!requests_.try_send(asio::error_code{}, std::move(request))) {
        return closed_.load() ? PushOutcome::kClosed : PushOutcome::kFull;
    }
    ring();
    return PushOutcome::kQueued;
}

asio::awaitable<bool> ConnectionInbox::push_pool_item(PoolItem item) {
    auto [ec] = co_await pool_items_.async_send(asio::error_code{}, std::move(item), kNoThrow);
    if (ec) co_return false;
    ring();
    co_return true;
}

void ConnectionInbox::ring() {
    // A full doorbell already promises a wake-up; the extra ring is not needed.
    doorbell_.try_send(asio::error_code{}, true);
}

bool ConnectionInbox::try_take_request(InboxEvent& out) {
    return requests_.try_receive([&](asio::error_code ec, StratumClientRequest request) {
        if (!ec) out = std::move(request);
    }) && !std::holds_alternative<InboxClosed>(out);
}

bool ConnectionInbox::try_take_pool_item(InboxEvent& out) {
    return pool_items_.try_receive([&](asio::error_code ec, PoolItem item) {
        if (!ec) out = std::move(item);
    }) && !std::holds_alternative<InboxClosed>(out);
}

asio::awaitable<bool> ConnectionInbox::wait_for_doorbell() {
    auto [ec, rung] = co_await doorbell_.async_receive(kNoThrow);
    co_return !ec && rung;
}

asio::awaitable<InboxEvent> ConnectionInbox::next(std::minstd_rand& coin) {
    for (;;) {
        InboxEvent event = InboxClosed{};
        const bool requests_first = (coin() & 1) != 0;
        const bool taken = requests_first ? (try_take_request(event) || try_take_pool_item(event))
                                          : (try_take_pool_item(event) || try_take_request(event));
        if (taken) co_return event;
        // Producers store their value before ringing, so a ring that lands between the
        // polls above and this wait is kept by the doorbell and wakes it at once.
        if (!co_await wait_for_doorbell()) co_return InboxClosed{};
    }
}

asio::awaitable<InboxEvent> ConnectionInbox::next_pool_item() {
    for (;;) {
        InboxEvent event = InboxClosed{};
        if (try_take_pool_item(event)) co_return event;
        if (!co_await wait_for_doorbell()) co_return InboxClosed{};
    }
}

void ConnectionInbox::close() {
    // Closing a channel fails later sends but leaves a sender that already waits for room
    // waiting for good, so empty the channels first: every waiting sender then completes
    // (its value dropped with the connection) and nobody has a reason to wait afterwards.
    closed_.store(true);
    const auto discard = [](auto&&...) {};
    while (requests_.try_receive(discard)) {
    }
    while (pool_items_.try_receive(discard)) {
    }
    requests_.close();
    pool_items_.close();
    doorbell_.close();
}

}  // namespace tazmer::stratum
