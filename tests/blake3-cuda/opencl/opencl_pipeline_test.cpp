// The OpenCL engine through its seven functions, running the kernel on PoCL's CPU device.
// Launches are one work group (8192 nonces) unless a test says otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "blake3/blake3.h"
#include "opencl/blake3_calculator.hpp"
#include "support/blake3_oracle.hpp"

namespace tazmer::opencl {
namespace {

using tazmer::testing::oracle_hits;
using ::testing::HasSubstr;

constexpr char kPocl[] = "Portable Computing Language";
constexpr std::uint64_t kLaunch = 256 * 32;  // one group of 256 items, 32 nonces each

std::vector<std::uint8_t> header_tail(std::uint8_t salt) {
    std::vector<std::uint8_t> tail(172);  // a 180-byte header without its nonce field
    for (std::size_t i = 0; i < tail.size(); ++i) {
        tail[i] = static_cast<std::uint8_t>((i + 8 + salt) % 251);
    }
    return tail;
}

// About one nonce in sixteen is a hit.
std::array<std::uint8_t, 32> sparse_target() {
    std::array<std::uint8_t, 32> target;
    target.fill(0xFF);
    target[0] = 0x0F;
    return target;
}

struct Batch {
    bool result;
    std::vector<std::uint64_t> nonces;
    std::uint64_t hash_count;
};

// Every record up to and including the end marker.
std::vector<Batch> drain(void* handle) {
    std::vector<Batch> batches;
    for (;;) {
        std::vector<std::uint64_t> nonces(2048);
        std::uint32_t count = 0xDEADu;
        std::uint64_t hash_count = 0xBEEFu;
        const bool result = fetch_valid_nonce(
            handle, nonces.data(), static_cast<std::uint32_t>(nonces.size()), &count, &hash_count);
        if (!result) {
            EXPECT_EQ(count, 0xDEADu) << "the marker must leave the count alone";
            batches.push_back(Batch{false, {}, hash_count});
            return batches;
        }
        nonces.resize(count);
        batches.push_back(Batch{true, std::move(nonces), hash_count});
    }
}

// Every reported nonce, ascending.
std::vector<std::uint64_t> all_nonces(const std::vector<Batch>& batches) {
    std::set<std::uint64_t> nonces;
    std::size_t total = 0;
    for (const Batch& batch : batches) {
        nonces.insert(batch.nonces.begin(), batch.nonces.end());
        total += batch.nonces.size();
    }
    EXPECT_EQ(total, nonces.size()) << "a nonce was reported twice";
    return {nonces.begin(), nonces.end()};
}

class OpenClPipeline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TAZMER_OPENCL_PLATFORM", kPocl, 1);
        setenv("TAZMER_OPENCL_GROUPS", "1", 1);
        const std::int32_t index = 0;
        ASSERT_TRUE(create_handler(&handle_, &index));
    }
    static void TearDownTestSuite() {
        finalize_handler(handle_);
        handle_ = nullptr;
    }

    void prepare(const std::vector<std::uint8_t>& tail,
                 const std::array<std::uint8_t, 32>& target) {
        prepare_data(handle_, tail.data(), static_cast<std::uint32_t>(tail.size()), target.data());
    }

    static void* handle_;
};

void* OpenClPipeline::handle_ = nullptr;

TEST_F(OpenClPipeline, RangeShorterThanOneLaunchReportsOneWholeLaunchThenTheMarker) {
    const auto tail = header_tail(0);
    const auto target = sparse_target();
    ::testing::internal::CaptureStdout();
    prepare(tail, target);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "prepare data done\n");

    const std::uint64_t start = (std::uint64_t{1} << 40) + 3;
    find_nonce_async(handle_, start, start + 100);
    const std::vector<Batch> batches = drain(handle_);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_TRUE(batches[0].result);
    EXPECT_EQ(batches[0].hash_count, kLaunch);
    EXPECT_FALSE(batches[1].result);
    EXPECT_EQ(batches[1].hash_count, 0u);

    const std::vector<std::uint64_t> expected = oracle_hits(start, kLaunch, tail, target);
    EXPECT_GT(expected.size(), 100u);
    EXPECT_EQ(all_nonces(batches), expected);
}

TEST_F(OpenClPipeline, ExactlyThreeLaunchesCoverTheRangeOnce) {
    const auto tail = header_tail(7);
    const auto target = sparse_target();
    prepare(tail, target);
    const std::uint64_t start = 12345;
    find_nonce_async(handle_, start, start + 3 * kLaunch);
    const std::vector<Batch> batches = drain(handle_);

    std::uint64_t hashes = 0;
    for (const Batch& batch : batches) {
        hashes += batch.hash_count;
    }
    EXPECT_EQ(hashes, 3 * kLaunch);
    EXPECT_FALSE(batches.back().result);
    EXPECT_EQ(all_nonces(batches), oracle_hits(start, 3 * kLaunch, tail, target));
}

TEST_F(OpenClPipeline, EmptyRangeGivesOnlyTheMarker) {
    prepare(header_tail(0), sparse_target());
    for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{10, 10}, {11, 10}}) {
        find_nonce_async(handle_, start, end);
        const std::vector<Batch> batches = drain(handle_);
        ASSERT_EQ(batches.size(), 1u) << start << ".." << end;
        EXPECT_EQ(batches[0].hash_count, 0u);
    }
}

TEST_F(OpenClPipeline, RangeEndingAtTheTopOfTheNonceSpaceDoesNotWrapAround) {
    const auto tail = header_tail(3);
    const auto target = sparse_target();
    prepare(tail, target);
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    find_nonce_async(handle_, top - kLaunch - 10, top);
    const std::vector<Batch> batches = drain(handle_);
    std::uint64_t hashes = 0;
    for (const Batch& batch : batches) {
        hashes += batch.hash_count;
    }
    EXPECT_EQ(hashes, 2 * kLaunch) << "the search went on past 2^64 - 1";
}

TEST_F(OpenClPipeline, FullStoreReportsExactlyItsCapacityOfGenuineHits) {
    std::array<std::uint8_t, 32> everything;
    everything.fill(0xFF);
    prepare(header_tail(1), everything);
    find_nonce_async(handle_, 0, kLaunch);
    const std::vector<Batch> batches = drain(handle_);
    const std::vector<std::uint64_t> nonces = all_nonces(batches);
    EXPECT_EQ(nonces.size(), kNonceCapacity);
    EXPECT_LT(*nonces.rbegin(), kLaunch);
}

TEST_F(OpenClPipeline, NewJobAfterAStopSeesNothingOfTheOldOne) {
    const auto old_tail = header_tail(11);
    std::array<std::uint8_t, 32> everything;
    everything.fill(0xFF);
    prepare(old_tail, everything);
    find_nonce_async(handle_, 0, std::numeric_limits<std::uint64_t>::max());
    {
        std::vector<std::uint64_t> nonces(kNonceCapacity);
        std::uint32_t count = 0;
        std::uint64_t hash_count = 0;
        ASSERT_TRUE(fetch_valid_nonce(handle_, nonces.data(), kNonceCapacity, &count, &hash_count));
    }
    ::stop(handle_);  // leaves the rest of the old search's records, marker included, queued

    const auto tail = header_tail(12);
    const auto target = sparse_target();
    prepare(tail, target);
    const std::uint64_t start = 1u << 30;
    find_nonce_async(handle_, start, start + 1);
    const std::vector<Batch> batches = drain(handle_);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].hash_count, kLaunch);
    EXPECT_EQ(all_nonces(batches), oracle_hits(start, kLaunch, tail, target));
}

TEST_F(OpenClPipeline, JobWhoseInputsWereRefusedNeverLaunches) {
    prepare(header_tail(0), sparse_target());
    const std::vector<std::uint8_t> too_long(kMaxTailBytes + 1, 0x42);
    prepare(too_long, sparse_target());  // refused: the previous job must not run either
    find_nonce_async(handle_, 0, 10 * kLaunch);
    const std::vector<Batch> batches = drain(handle_);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].hash_count, 0u);
}

TEST_F(OpenClPipeline, StopWithoutASearchReturnsAndRepeatsHarmlessly) {
    ::stop(handle_);
    ::stop(handle_);
    prepare(header_tail(0), sparse_target());
    find_nonce_async(handle_, 0, 1);
    EXPECT_EQ(drain(handle_).size(), 2u);
}

TEST(OpenClGpuQuery, CountsTheChosenPlatformsDevices) {
    setenv("TAZMER_OPENCL_PLATFORM", kPocl, 1);
    std::int32_t indexes[4] = {-1, -1, -1, -1};
    std::int32_t count = -1;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(query_available_gpu(indexes, &count, 4));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, 1);
    EXPECT_THAT(indexes, ::testing::ElementsAre(0, -1, -1, -1));
    EXPECT_THAT(out, HasSubstr("\tCL_PLATFORM_NAME = Portable Computing Language\n"));
}

TEST(OpenClGpuQuery, WithoutTheAmdPlatformThereIsNoGpuAndTheReasonIsPrinted) {
    unsetenv("TAZMER_OPENCL_PLATFORM");
    std::int32_t indexes[2] = {-1, -1};
    std::int32_t count = -1;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(query_available_gpu(indexes, &count, 2));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, 0);
    EXPECT_THAT(indexes, ::testing::ElementsAre(-1, -1));
    EXPECT_THAT(out, HasSubstr("\t0 GPU devices found\n"));
    EXPECT_THAT(out, HasSubstr("TAZMER_OPENCL_PLATFORM"));
}

// A launch whose enqueue fails never ran, so it counts nothing; each failure still hands
// the caller a record (so a GPU worker gets to its commands), and a failure that persists
// ends the search as failed. A local size beyond what any device accepts makes every
// enqueue fail.
TEST(OpenClFailedLaunch, EachFailureWakesTheCallerAndThirdInARowEndsTheSearchAsFailed) {
    const PlatformChoice pocl{kPocl, CL_DEVICE_TYPE_ALL, true};
    Blake3Calculator calculator(1u << 16, 1, 32, 0, pocl);
    void* handle = &calculator;
    const auto tail = header_tail(0);
    const auto target = sparse_target();
    calculator.prepare_data(tail.data(), static_cast<std::uint32_t>(tail.size()), target.data());
    ::testing::internal::CaptureStdout();
    find_nonce_async(handle, 0, std::numeric_limits<std::uint64_t>::max());
    const std::vector<Batch> batches = drain(handle);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(batches.size(), 3u) << "two empty records for the retried launches, then the marker";
    for (const Batch& batch : batches) {
        EXPECT_TRUE(batch.nonces.empty());
        EXPECT_EQ(batch.hash_count, 0u);
    }
    EXPECT_FALSE(batches.back().result);
    EXPECT_THAT(out, HasSubstr("clEnqueueNDRangeKernel failed:"));
    std::array<char, 256> message{};
    EXPECT_EQ(search_end_reason(handle, message.data(), message.size()), 3);
    EXPECT_THAT(message.data(), HasSubstr("3 launches failed in a row"));
    calculator.stop();
}

// A stop lands while the first launch (which includes PoCL's kernel compile) runs: that
// launch finishes on the device but is never reported.
TEST(OpenClStop, LaunchRunningAtTheStopIsNotReported) {
    const PlatformChoice pocl{kPocl, CL_DEVICE_TYPE_ALL, true};
    Blake3Calculator calculator(256, 512, 32, 0, pocl);
    // No digest is all zero: every work item tests all of its nonces, so the launch is long.
    const std::array<std::uint8_t, 32> nothing{};
    const auto tail = header_tail(5);
    calculator.prepare_data(tail.data(), static_cast<std::uint32_t>(tail.size()), nothing.data());
    calculator.find_nonce_async(0, std::numeric_limits<std::uint64_t>::max());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    calculator.stop();
    std::vector<std::uint64_t> nonces;
    std::uint64_t hash_count = 1;
    EXPECT_FALSE(calculator.fetch(nonces, hash_count)) << "a launch was reported after the stop";
    EXPECT_EQ(hash_count, 0u);
}

// Set-up failures end the process; stdout is sent to stderr so the lines can be matched.
TEST(OpenClSetupDeathTest, MissingPlatformOrDeviceEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            Blake3Calculator calculator(256, 1, 32, 0, amd_platform_choice());
        },
        ::testing::ExitedWithCode(1), "Error: No AMD GPU Platform found\\.");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            Blake3Calculator calculator(256, 1, 32, 1,
                                        PlatformChoice{kPocl, CL_DEVICE_TYPE_ALL, true});
        },
        ::testing::ExitedWithCode(1), "Error: No GPU Found Specified by Gpu Index \\(1\\)$");
}

}  // namespace
}  // namespace tazmer::opencl
