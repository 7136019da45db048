#pragma once
// Orders the start and stop of a search between the caller's thread and the engine's
// search thread. The search thread polls is(RUNNING) between launches without the lock,
// so status is an atomic; transitions happen under the mutex so waiters never miss one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tazmer::engine {

class CalculatorStateMachine {
  public:
    enum class STATUS : std::int32_t { RUNNING = 0, STOPPING = 1, COMPLETED = 2 };

    // Waits until no search runs, then enters RUNNING.
    void start();
    bool is(STATUS s) const { return status.load(std::memory_order_acquire) == s; }
    // The search thread's last act: COMPLETED, waking every waiter.
    void complete();
    // Asks a running search to end and waits until it has completed.
    void stop();

  private:
    std::atomic<STATUS> status{STATUS::COMPLETED};
    std::mutex mutex;
    std::condition_variable condition;
};

}  // namespace tazmer::engine
