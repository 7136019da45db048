#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tazmer {
namespace {

TEST(Runtime, BlockOnRunsTheTaskOnAWorkerAndHandsBackItsOutcome) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.worker_count(), 2u);
    const auto caller = std::this_thread::get_id();
    const auto ran_on = runtime.block_on(
        []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    EXPECT_NE(ran_on, caller);
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
        throw std::runtime_error("start-up failed");
        co_return 0;
    }()),
                 std::runtime_error);
    EXPECT_EQ(Runtime(0).worker_count(), 1u);
}

}  // namespace
}  // namespace tazmer
