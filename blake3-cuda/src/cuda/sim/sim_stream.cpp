/*
 * Each stream owns one worker thread that takes queued closures in order and runs them with the
 * lock released. enqueue counts submissions and run counts completions. synchronize waits until
 * completions reach the submission count seen on entry. Destruction sets closing_ and joins the
 * worker, which drains the queue first.
 */
#include "cuda/sim/sim_stream.hpp"

#include <utility>

namespace tazmer::cuda_sim {

SimStream::SimStream(int device, bool blocking, std::uint64_t id)
    : device_(device), blocking_(blocking), id_(id), worker_([this] { run(); }) {}

SimStream::~SimStream() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void SimStream::enqueue(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ++submitted_;
    }
    changed_.notify_all();
}

void SimStream::synchronize() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = submitted_;
    changed_.wait(lock, [&] { return completed_ >= ticket; });
}

void SimStream::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        // Reached empty only when closing_ is set, so the worker exits only after every queued
        // closure has run.
        if (queue_.empty()) return;
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        // The closure's captures are released before completed_ rises and waiters wake.
        work = nullptr;
        lock.lock();
        ++completed_;
        changed_.notify_all();
    }
}

}  // namespace tazmer::cuda_sim
