#pragma once
// One simulated CUDA stream: an in-order queue of work run by a host thread of its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tazmer::cuda_sim {

class SimStream {
  public:
    SimStream(int device, bool blocking, std::uint64_t id);
    // Runs what is still queued, then ends the thread (cudaStreamDestroy also lets queued
    // work finish).
    ~SimStream();
    SimStream(const SimStream&) = delete;
    SimStream& operator=(const SimStream&) = delete;

    void enqueue(std::function<void()> work);
    // Waits for everything enqueued before the call.
    void synchronize();

    int device() const { return device_; }
    // Blocking streams are ordered against the legacy default stream.
    bool blocking() const { return blocking_; }
    std::uint64_t id() const { return id_; }

  private:
    void run();

    const int device_;
    const bool blocking_;
    const std::uint64_t id_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::uint64_t submitted_ = 0;
    std::uint64_t completed_ = 0;
    bool closing_ = false;
    std::thread worker_;  // last: starts once the members above exist
};

}  // namespace tazmer::cuda_sim
