#pragma once
// An in-memory Asio stream whose reads replay a script of chunks and errors, and whose
// writes are recorded, so tests can see exactly how many reads and writes happen.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace tazmer::stratum::testing {

class ScriptedStream {
  public:
    using executor_type = asio::any_io_executor;
    using Step = std::variant<std::string, std::error_code>;

    explicit ScriptedStream(executor_type executor) : executor_(std::move(executor)) {}
    executor_type get_executor() { return executor_; }

    // Read side: each read takes as much of the front chunk as fits, or fails with the
    // front error; an empty script reads as end of stream.
    std::deque<Step> script;
    int reads = 0;

    // Write side: every write takes at most `write_limit` bytes; `write_error`, when
    // set, fails the next write without taking anything.
    std::string written;
    std::size_t write_limit = SIZE_MAX;
    std::optional<std::error_code> write_error;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                ++reads;
                std::error_code ec;
                std::size_t count = 0;
                if (script.empty()) {
                    ec = asio::error::eof;
                } else if (auto* error = std::get_if<std::error_code>(&script.front())) {
                    ec = *error;
                    script.pop_front();
                } else {
                    auto& chunk = std::get<std::string>(script.front());
                    count = asio::buffer_copy(buffers, asio::buffer(chunk));
                    chunk.erase(0, count);
                    if (chunk.empty()) script.pop_front();
                }
                complete(std::move(handler), ec, count);
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                std::error_code ec;
                std::size_t count = 0;
                if (write_error) {
                    ec = *std::exchange(write_error, std::nullopt);
                } else {
                    std::string bytes(asio::buffer_size(buffers), '\0');
                    asio::buffer_copy(asio::buffer(bytes), buffers);
                    count = std::min(bytes.size(), write_limit);
                    written.append(bytes, 0, count);
                }
                complete(std::move(handler), ec, count);
            },
            token, buffers);
    }

  private:
    template <class Handler>
    void complete(Handler handler, std::error_code ec, std::size_t count) {
        auto executor = asio::get_associated_executor(handler, executor_);
        asio::post(executor, [handler = std::move(handler), ec, count]() mutable {
            std::move(handler)(ec, count);
        });
    }

    executor_type executor_;
};

// Runs one coroutine on `io` until nothing is left to do and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::logic_error("coroutine did not finish");
    return std::move(*result);
}

}  // namespace tazmer::stratum::testing
