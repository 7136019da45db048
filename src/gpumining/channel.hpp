#pragma once
// A first-in first-out channel between threads. Sends never block and fail only once the
// receiver is gone; the receiver sees the channel closed once every sender is gone and
// nothing is left to take. A bounded channel never holds more than its capacity, counted
// in `ChannelWeight` units: a message that does not fit is folded into the newest one
// waiting where its type allows (counts add up, newer commands replace older ones), and
// otherwise keeps what fits while the rest is counted as dropped.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tazmer::gpumining {

// How much of a bounded channel's capacity one message takes, how to keep only its first
// `units`, and how to fold it into the newest message waiting (false: it cannot be).
// Specialise it for messages that carry many items or that supersede one another.
template <class T>
struct ChannelWeight {
    static std::uint64_t of(const T&) { return 1; }
    static void keep_first(T&, std::uint64_t) {}
    static bool fold(T& newest_waiting, T& incoming) {
        if constexpr (std::is_arithmetic_v<T>) {
            newest_waiting += incoming;
            return true;
        } else {
            (void)newest_waiting;
            (void)incoming;
            return false;
        }
    }
};

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::uint64_t capacity = 0;  // 0: unbounded
    std::uint64_t weight = 0;    // of what waits in `queue`
    std::uint64_t dropped = 0;   // units refused since the receiver last asked
};
}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone; the message is then dropped. A full bounded
    // channel takes what fits and counts the rest (see the file comment).
    bool send(T message) const {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (!s.receiver_alive) return false;
        if (s.capacity != 0) {
            std::uint64_t weight = ChannelWeight<T>::of(message);
            if (s.weight + weight > s.capacity) {
                if (!s.queue.empty()) {
                    const std::uint64_t before = ChannelWeight<T>::of(s.queue.back());
                    if (ChannelWeight<T>::fold(s.queue.back(), message)) {
                        s.weight = s.weight - before + ChannelWeight<T>::of(s.queue.back());
                        return true;
                    }
                }
                const std::uint64_t room = s.capacity - s.weight;
                s.dropped += weight - room;
                if (room == 0) return true;
                ChannelWeight<T>::keep_first(message, room);
                weight = room;
            }
            s.weight += weight;
        }
        s.queue.push_back(std::move(message));
        s.ready.notify_one();
        return true;
    }

  private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->ready.notify_all();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The oldest message, or nothing when none waits.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Moves the oldest message into `out`; false when none waits.
    bool try_receive(T& out) {
        std::lock_guard lock(state_->mutex);
        return pop_locked(out);
    }

    // Waits for the oldest message and moves it into `out`; false once the channel is
    // closed and drained.
    bool receive(T& out) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked(out);
    }

    // Waits for the oldest message; nothing once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Units a full channel refused since the last call.
    std::uint64_t take_dropped() {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->dropped, 0);
    }

    // Every sender is gone and nothing is left to take.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

  private:
    bool pop_locked(T& out) {
        if (state_->queue.empty()) return false;
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        release_weight(out);
        return true;
    }

    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        release_weight(message);
        return message;
    }

    void release_weight(const T& message) {
        if (state_->capacity != 0) state_->weight -= ChannelWeight<T>::of(message);
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// `capacity` 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::uint64_t capacity = 0) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

// The text logged after a failed send.
inline constexpr const char* kReceiverGone = "the receiving end is gone";

}  // namespace tazmer::gpumining
