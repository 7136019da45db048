#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "stratum/message/codec.hpp"
#include "stratum/message/stratum_error.hpp"
#include "stratum/message/stratum_message.hpp"

namespace tazmer::stratum {

// Writes pool messages, one JSON line each, to any Asio write stream. The stream is
// referenced, not owned. Bytes left over by a failed or cancelled write stay buffered
// and go out, in order, ahead of the next message.
template <class AsyncWriteStream>
class LineWriter {
  public:
    static constexpr std::size_t kInitialCapacity = 8192;
    // A backlog this large is written out on its own before another line is added.
    static constexpr std::size_t kFlushThreshold = 8192;

    explicit LineWriter(AsyncWriteStream& stream) : stream_(stream) {
        buffer_.reserve(kInitialCapacity);
    }

    // Completes once every buffered byte, this message included, has been handed to the
    // stream; nullopt on success.
    asio::awaitable<std::optional<StratumError>> send(const StratumMessage& message) {
        if (buffer_.size() >= kFlushThreshold) {
            if (auto error = co_await write_buffered()) co_return error;
        }
        codec_.encode(message, buffer_);
        co_return co_await write_buffered();
    }

    // Bytes encoded and not yet written.
    const std::string& buffered() const noexcept { return buffer_; }

  private:
    asio::awaitable<std::optional<StratumError>> write_buffered() {
        std::error_code ec;
        std::size_t written = co_await asio::async_write(
            stream_, asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
        buffer_.erase(0, written);
        if (ec) co_return StratumError{ec.message()};
        co_return std::nullopt;
    }

    AsyncWriteStream& stream_;
    StratumMessageCodec codec_;
    std::string buffer_;
};

}  // namespace tazmer::stratum
