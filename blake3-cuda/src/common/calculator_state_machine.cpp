#include "common/calculator_state_machine.hpp"

namespace tazmer::engine {

void CalculatorStateMachine::start() {
    std::unique_lock lock(mutex);
    condition.wait(lock, [this] { return is(STATUS::COMPLETED); });
    status.store(STATUS::RUNNING, std::memory_order_release);
}

void CalculatorStateMachine::complete() {
    // Notify before unlocking: whoever sees COMPLETED under the lock may destroy the engine,
    // so nothing of this object may be touched once the lock is released.
    std::lock_guard lock(mutex);
    status.store(STATUS::COMPLETED, std::memory_order_release);
    condition.notify_all();
}

void CalculatorStateMachine::stop() {
    // Always through the lock, even when COMPLETED is already visible: the search thread
    // may still be inside complete(), and the caller destroys the engine once stop returns.
    std::unique_lock lock(mutex);
    if (is(STATUS::RUNNING)) status.store(STATUS::STOPPING, std::memory_order_release);
    condition.wait(lock, [this] { return is(STATUS::COMPLETED); });
}

}  // namespace tazmer::engine
