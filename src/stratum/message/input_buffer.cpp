#include "stratum/message/input_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

namespace tazmer::stratum {

InputBuffer::InputBuffer(std::size_t capacity) {
    reallocate(capacity);
}

void InputBuffer::reserve(std::size_t additional) {
    if (spare() >= additional) return;
    const std::size_t unread = size();
    // Sliding the unread bytes down is cheap when they are no more than the space won.
    if (begin_ >= unread && capacity_ - unread >= additional) {
        std::memmove(storage_.get(), storage_.get() + begin_, unread);
        begin_ = 0;
        end_ = unread;
        return;
    }
    if (additional > SIZE_MAX - unread - kPadding) throw std::length_error("InputBuffer::reserve");
    reallocate(std::max(unread + additional, 2 * capacity_));
}

void InputBuffer::commit(std::size_t count) noexcept {
    assert(count <= spare());
    end_ += count;
}

void InputBuffer::append(std::string_view bytes) {
    reserve(bytes.size());
    std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void InputBuffer::consume(std::size_t count) noexcept {
    assert(count <= size());
    begin_ += count;
    // An emptied buffer starts again at the front at no cost.
    if (begin_ == end_) begin_ = end_ = 0;
}

void InputBuffer::reset() {
    if (capacity_ != kInitialCapacity) {
        storage_.reset();
        capacity_ = 0;
        begin_ = end_ = 0;
        reallocate(kInitialCapacity);
    }
    clear();
}

void InputBuffer::reallocate(std::size_t capacity) {
    // Zeroed, so that the padding the JSON reader may look at is never uninitialised.
    auto storage = std::make_unique<char[]>(capacity + kPadding);
    const std::size_t unread = size();
    if (unread != 0) std::memcpy(storage.get(), storage_.get() + begin_, unread);
    storage_ = std::move(storage);
    capacity_ = capacity;
    begin_ = 0;
    end_ = unread;
}

}  // namespace tazmer::stratum
