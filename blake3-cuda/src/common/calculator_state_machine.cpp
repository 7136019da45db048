#include "common/calculator_state_machine.hpp"

namespace tazmer::engine {

void CalculatorStateMachine::start() {
    std::unique_lock lock(mutex);
    condition.wait(lock, [this] { return is(STATUS::COMPLETED); });
    status.store(STATUS::RUNNING, std::memory_order_release);
}

void CalculatorStateMachine::complete() {
    {
        std::lock_guard lock(mutex);
        status.store(STATUS::COMPLETED, std::memory_order_release);
    }
    condition.notify_all();
}

void CalculatorStateMachine::stop() {
    if (is(STATUS::COMPLETED)) return;
    std::unique_lock lock(mutex);
    if (is(STATUS::COMPLETED)) return;
    if (is(STATUS::RUNNING)) status.store(STATUS::STOPPING, std::memory_order_release);
    condition.wait(lock, [this] { return is(STATUS::COMPLETED); });
}

}  // namespace tazmer::engine
