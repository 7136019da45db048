#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <system_error>
#include <utility>
#include <variant>

#include "stratum/message/codec.hpp"
#include "stratum/message/input_buffer.hpp"
#include "stratum/message/stratum_error.hpp"
#include "stratum/message/stratum_message.hpp"

namespace tazmer::stratum {

// Reads pool messages, one per line, from any Asio read stream (TCP socket, TLS stream,
// test stream). The stream is referenced, not owned.
//
// After any error item the reader is finished: the connection can no longer be trusted
// to be in step with the line framing, so later calls report end of stream without
// reading. A cancelled read is not an error of the connection: nothing has been consumed,
// so the reader stays usable and a caller may race next() against other events.
template <class AsyncReadStream>
class LineReader {
  public:
    struct EndOfStream {
        bool operator==(const EndOfStream&) const = default;
    };
    using Item = std::variant<StratumMessage, StratumError, EndOfStream>;

    static constexpr const char* kBytesRemainingText = "bytes remaining on stream";

    explicit LineReader(AsyncReadStream& stream) : stream_(stream) {}

    asio::awaitable<Item> next() {
        if (finished_) co_return EndOfStream{};
        for (;;) {
            auto decoded = codec_.decode(buffer_);
            if (auto* message = std::get_if<StratumMessage>(&decoded)) {
                co_return std::move(*message);
            }
            if (auto* error = std::get_if<StratumError>(&decoded)) {
                co_return finish(std::move(*error));
            }

            buffer_.reserve(kMinimumRead);
            std::error_code ec;
            auto space = buffer_.writable();
            std::size_t count =
                co_await stream_.async_read_some(asio::buffer(space.data(), space.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
            buffer_.commit(count);
            if (!ec) continue;
            if (ec == asio::error::operation_aborted) co_return StratumError{ec.message()};
            if (ec == asio::error::eof) {
                finished_ = true;
                if (buffer_.empty()) co_return EndOfStream{};
                co_return StratumError{kBytesRemainingText};
            }
            co_return finish(StratumError{ec.message()});
        }
    }

    // Bytes received and not yet decoded.
    const InputBuffer& buffer() const noexcept { return buffer_; }

  private:
    // Below this much free space the buffer grows before a read, so a long line arrives
    // in few reads instead of many tiny ones.
    static constexpr std::size_t kMinimumRead = 1024;

    Item finish(StratumError error) {
        finished_ = true;
        return error;
    }

    AsyncReadStream& stream_;
    StratumMessageCodec codec_;
    InputBuffer buffer_;
    bool finished_ = false;
};

}  // namespace tazmer::stratum
