#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace tazmer::stratum {

// Bytes received from the pool and not yet decoded. The reader appends at the back and
// the codec consumes whole lines from the front. Consuming only advances an offset, so a
// line never costs a copy of what follows it; the unread bytes move to the front only
// when the space reclaimed is at least as large as what has to be moved.
//
// The storage always has kPadding readable bytes past its capacity, so the JSON reader
// can parse a line in place, straight out of the buffer.
class InputBuffer {
  public:
    static constexpr std::size_t kInitialCapacity = 8192;
    static constexpr std::size_t kPadding = 64;

    explicit InputBuffer(std::size_t capacity = kInitialCapacity);
    InputBuffer(InputBuffer&&) noexcept = default;
    InputBuffer& operator=(InputBuffer&&) noexcept = default;

    // Unread bytes.
    std::string_view data() const noexcept { return {storage_.get() + begin_, end_ - begin_}; }
    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return begin_ == end_; }
    // How far the unread bytes can grow without moving or reallocating.
    std::size_t capacity() const noexcept { return capacity_ - begin_; }
    // Writable bytes after the unread ones.
    std::size_t spare() const noexcept { return capacity_ - end_; }

    // Makes room for at least `additional` more bytes after the unread ones.
    void reserve(std::size_t additional);
    // The spare region; bytes written there become data through commit().
    std::span<char> writable() noexcept { return {storage_.get() + end_, capacity_ - end_}; }
    void commit(std::size_t count) noexcept;
    void append(std::string_view bytes);

    void consume(std::size_t count) noexcept;
    void clear() noexcept { begin_ = end_ = 0; }
    // Drops the unread bytes and gives back any storage grown beyond the initial size.
    void reset();

  private:
    void reallocate(std::size_t capacity);

    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tazmer::stratum
