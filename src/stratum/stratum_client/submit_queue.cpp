#include "stratum/stratum_client/submit_queue.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tazmer::stratum {

SubmitQueue::SubmitQueue(const asio::any_io_executor& executor, std::size_t capacity)
    : capacity_(capacity), doorbell_(executor, 1) {}

SubmitQueue::PushOutcome SubmitQueue::push(MiningSubmitMessage message) {
    PushOutcome outcome = PushOutcome::kQueued;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return PushOutcome::kClosed;
        if (queue_.size() >= capacity_) {
            queue_.pop_front();
            outcome = PushOutcome::kQueuedOldestDropped;
        }
        queue_.push_back(std::move(message));
    }
    doorbell_.try_send(asio::error_code{}, true);
    return outcome;
}

asio::awaitable<std::optional<MiningSubmitMessage>> SubmitQueue::next() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return std::nullopt;
            if (!queue_.empty()) {
                MiningSubmitMessage message = std::move(queue_.front());
                queue_.pop_front();
                co_return message;
            }
        }
        // A push between the check above and this wait left its ring in the doorbell.
        auto [ec, rung] =
            co_await doorbell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
    }
}

void SubmitQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    doorbell_.close();
}

bool SubmitQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t SubmitQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace tazmer::stratum
