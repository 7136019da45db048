#pragma once
// The asynchronous runtime: one io_context run by a fixed pool of worker threads.
// Name resolution goes through Asio's resolver, which does its blocking calls on a
// private thread of its own, so the workers never block on it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <thread>
#include <vector>

namespace tazmer {

class Runtime {
  public:
    // Starts `workers` threads (at least 1). Throws std::system_error when a thread
    // cannot be created; the threads already started are stopped and joined first.
    explicit Runtime(std::size_t workers);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return context_.get_executor(); }
    std::size_t worker_count() const { return workers_.size(); }

    // Runs `task` on the workers and blocks the calling thread until it completes,
    // returning its result or rethrowing its exception.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        return asio::co_spawn(context_, std::move(task), asio::use_future).get();
    }

  private:
    void run_worker() noexcept;
    void stop_and_join() noexcept;

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

}  // namespace tazmer
