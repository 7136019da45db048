/*
 * Tests the helpers at the engine's interface boundary and checks the exact glog lines through
 * GlogCapture. guard_interface_call turns an exception into one error line and a caller-chosen
 * failure value. report_gpu_indexes fills a caller array with device indexes, or logs that there
 * are none. fetch_into_caller copies one fetched record into caller memory.
 */
#include "common/interface_boundary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "common/results_queue.hpp"
#include "glog_capture.hpp"

namespace tazmer::engine {
namespace {

using ::testing::ElementsAre;

TEST(InterfaceBoundaryTest, ExceptionsBecomeOneErrorLineAndTheFailureValue) {
    testing::GlogCapture log;
    const auto fails = []() -> bool { throw std::runtime_error("no device"); };
    EXPECT_FALSE(guard_interface_call("Failed to create handler. Error:", fails, false));
    // A callable returning void is also accepted; a thrown int has no message, so its line ends in
    // unknown error.
    guard_interface_call("Failed to stop. Error:", [] { throw 17; });
    // When nothing is thrown, the callable's value is returned and nothing is logged, which is why
    // only two lines are expected.
    EXPECT_EQ(guard_interface_call(
                  "unused", [] { return 5; }, 0),
              5);
    EXPECT_THAT(log.lines(), ElementsAre("E Failed to create handler. Error:no device",
                                         "E Failed to stop. Error:unknown error"));
}

TEST(InterfaceBoundaryTest, GpuIndexesAreClampedToMaxCount) {
    testing::GlogCapture log;
    std::array<std::int32_t, 3> indexes{-1, -1, -1};
    // Three GPUs are found but there is room for two: slots 0 and 1 get their indexes and the
    // third keeps its -1.
    report_gpu_indexes(indexes.data(), 3, 2, "cuda");
    EXPECT_THAT(indexes, ElementsAre(0, 1, -1));
    EXPECT_TRUE(log.lines().empty());
}

TEST(InterfaceBoundaryTest, NoGpuLogsAndLeavesIndexesAlone) {
    testing::GlogCapture log;
    std::array<std::int32_t, 2> indexes{-1, -1};
    report_gpu_indexes(indexes.data(), 0, 2, "cuda");
    report_gpu_indexes(indexes.data(), 0, 2, "opencl");
    EXPECT_THAT(indexes, ElementsAre(-1, -1));
    EXPECT_THAT(log.lines(), ElementsAre("I No available cuda capable gpus. ",
                                         "I No available opencl capable gpus. "));
}

TEST(InterfaceBoundaryTest, FetchCopiesAtMostCapacityAndConsumesTheBatch) {
    ResultsQueue queue;
    CompletedJob batch{false, {10, 11, 12, 13, 14}, 500, 4};
    batch.lost_hits = 6;
    batch.store_capacity = 1024;
    batch.launches = 2;
    batch.launch_time_us = 40'000;
    queue.push(std::move(batch));
    queue.push(CompletedJob{true, {}, 0, 4});

    std::array<std::uint64_t, 4> nonces{0, 0, 0, 0};
    SearchRecord record{};
    record.nonce_count = 77;
    // Capacity 3 against a five-nonce batch: 10, 11 and 12 are copied, the fourth slot is
    // untouched, and nonce_count changes from 77 to the 3 copied.
    EXPECT_TRUE(fetch_into_caller(queue, nonces.data(), 3, &record));
    EXPECT_THAT(nonces, ElementsAre(10, 11, 12, 0));
    EXPECT_EQ(record.search, 4u);
    EXPECT_EQ(record.nonce_count, 3u);
    EXPECT_EQ(record.hash_count, 500u);
    EXPECT_EQ(record.lost_hits, 6u);
    EXPECT_EQ(record.store_capacity, 1024u);
    EXPECT_EQ(record.launches, 2u);
    EXPECT_EQ(record.launch_time_us, 40'000u);

    // The rest of the clamped batch is gone: next comes the marker of the same search.
    EXPECT_FALSE(fetch_into_caller(queue, nonces.data(), 3, &record));
    EXPECT_THAT(nonces, ElementsAre(10, 11, 12, 0));
    EXPECT_EQ(record.search, 4u);
    EXPECT_EQ(record.nonce_count, 0u);
    EXPECT_EQ(record.hash_count, 0u);
}

}  // namespace
}  // namespace tazmer::engine
