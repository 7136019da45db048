// The interface functions of the CUDA build on the stand-in runtime: device discovery, handle
// creation, and how failures are logged and leave the handle usable.

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <string>

#include "../common/glog_capture.hpp"
#include "sim_engine_fixture.hpp"

namespace tazmer::cuda::testing {
namespace {

using tazmer::testing::GlogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using EngineInterfaceTest = SimEngineTest;

TEST_F(EngineInterfaceTest, QueryReportsTheFullCountAndAtMostMaxCountIndexes) {
    use_devices("3", "8.6", "1");
    std::array<std::int32_t, 3> indexes{-1, -1, -1};
    std::int32_t count = -1;
    EXPECT_TRUE(query_available_gpu(indexes.data(), &count, 2));
    EXPECT_EQ(count, 3);
    EXPECT_THAT(indexes, ElementsAre(0, 1, -1));
}

TEST_F(EngineInterfaceTest, QueryWithoutDevicesSucceedsWithCountZero) {
    use_devices("0", "8.6", "1");
    GlogCapture log;
    std::array<std::int32_t, 2> indexes{-1, -1};
    std::int32_t count = -1;
    EXPECT_TRUE(query_available_gpu(indexes.data(), &count, 2));
    EXPECT_EQ(count, 0);
    EXPECT_THAT(indexes, ElementsAre(-1, -1));
    EXPECT_THAT(log.lines(), ElementsAre("I No available cuda capable gpus. "));
}

TEST_F(EngineInterfaceTest, QueryFailureIsLoggedWithTheRuntimeText) {
    GlogCapture log;
    cuda_sim::testing::inject_failure("cudaGetDeviceCount", cudaErrorInsufficientDriver);
    std::array<std::int32_t, 2> indexes{-1, -1};
    std::int32_t count = -1;
    EXPECT_FALSE(query_available_gpu(indexes.data(), &count, 2));
    EXPECT_EQ(count, -1);
    EXPECT_THAT(log.lines(), ElementsAre("E Can not get number of cuda capable gpus. "
                                         "Error:CUDA driver version is insufficient for CUDA "
                                         "runtime version"));
}

TEST_F(EngineInterfaceTest, CreateHandlerForAMissingDeviceLeavesTheHandleAlone) {
    GlogCapture log;
    int sentinel = 0;
    void* handle = &sentinel;
    const std::int32_t index = 1;
    EXPECT_FALSE(create_handler(&handle, &index));
    EXPECT_EQ(handle, &sentinel);
    EXPECT_THAT(log.lines(),
                ElementsAre("E Failed to create handler. Error:invalid device ordinal"));
}

TEST_F(EngineInterfaceTest, DeviceFlagsMapHostMemoryAndBlockOnSyncBeforeTheDeviceIsUsed) {
    {
        // A second engine on the same device finds the flags already set: fine.
        EngineHandle first;
        EngineHandle second;
        EXPECT_TRUE(first.created());
        EXPECT_TRUE(second.created());
        // Without blocking sync every search thread spins a core in cudaStreamSynchronize.
        unsigned int flags = 0;
        ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
        EXPECT_EQ(flags, unsigned{cudaDeviceMapHost | cudaDeviceScheduleBlockingSync});
    }

    use_devices("1", "8.6", "1");
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaSetDeviceFlags(0), cudaSuccess);
    cudaStream_t in_use = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&in_use, cudaStreamDefault), cudaSuccess);
    GlogCapture log;
    EngineHandle refused;
    EXPECT_FALSE(refused.created());
    EXPECT_THAT(log.lines(), ElementsAre("E Failed to create handler. Error:cannot set while "
                                         "device is active in this process"));
    EXPECT_EQ(cudaStreamDestroy(in_use), cudaSuccess);
}

TEST_F(EngineInterfaceTest, AHandleWithoutSearchesHoldsNoStreamOrPinnedBuffer) {
    EngineHandle engine;
    ASSERT_TRUE(engine.created());
    stop(engine.get());
    stop(engine.get());
    // Refused while any stream or pinned buffer exists.
    EXPECT_TRUE(cuda_sim::testing::reload_devices());
    finalize_handler(nullptr);
}

// A refused upload leaves no job: the next search does not search the previous job but
// fails at once with the reason, and its marker (search 0) follows.
TEST_F(EngineInterfaceTest, OverlongTailLeavesNoJobAndTheNextSearchFailsAtOnce) {
    EngineHandle engine;
    ASSERT_TRUE(engine.created());
    prepare(engine.get(), header_tail(), kEveryNonce);

    GlogCapture log;
    prepare(engine.get(), header_tail(1017), kEveryNonce);
    EXPECT_EQ(find_nonce_async(engine.get(), 0, kLaunchCoverage), 0u);
    const std::string reason = "header tail of 1017 bytes exceeds the 1016 bytes the kernel hashes";
    EXPECT_THAT(log.lines(),
                ElementsAre("E Failed to prepare data. Error:" + reason,
                            "E Failed to start async task of finding nonce. Error:no job to "
                            "search: " +
                                reason));
    const Fetched marker = fetch_one(engine.get());
    EXPECT_FALSE(marker.batch);
    EXPECT_EQ(marker.record.search, 0u);
    char message[160];
    EXPECT_EQ(search_end_reason(engine.get(), message, sizeof message), TAZMER_SEARCH_FAILED);
    EXPECT_EQ(std::string(message), "no job to search: " + reason);

    // The next good upload searches again, numbered on from the failed attempt.
    prepare(engine.get(), header_tail(), kNoNonce);
    EXPECT_EQ(find_nonce_async(engine.get(), 0, 1), 1u);
    const SearchTotals totals = fetch_until_marker(engine.get());
    EXPECT_TRUE(totals.nonces.empty());
    EXPECT_EQ(totals.hash_count, 1u);
    EXPECT_EQ(totals.marker_search, 1u);
}

TEST_F(EngineInterfaceTest, CallsWithANullHandleAreLogged) {
    GlogCapture log;
    prepare_data(nullptr, header_tail().data(), 172, kNoNonce.data());
    std::uint64_t nonce = 0;
    SearchRecord record{};
    EXPECT_FALSE(fetch_valid_nonce(nullptr, &nonce, 1, &record));
    EXPECT_THAT(log.lines(),
                ElementsAre("E Failed to prepare data. Error:null engine handle",
                            "E Failed to fetch valid nonce. Error:null engine handle"));
}

TEST_F(EngineInterfaceTest, SearchWithoutAnUploadFailsAtOnceAndLaterCallsReturn) {
    EngineHandle engine;
    ASSERT_TRUE(engine.created());
    GlogCapture log;
    EXPECT_EQ(find_nonce_async(engine.get(), 0, 1), 0u);
    EXPECT_THAT(log.lines(), ElementsAre("E Failed to start async task of finding nonce. "
                                         "Error:no job to search: no job has been uploaded"));
    const Fetched marker = fetch_one(engine.get());
    EXPECT_FALSE(marker.batch);
    EXPECT_EQ(marker.record.hash_count, 0u);
    EXPECT_EQ(marker.record.nonce_count, 0u);
    stop(engine.get());

    prepare(engine.get(), header_tail(), kNoNonce);
    find_nonce_async(engine.get(), 0, kLaunchCoverage);
    EXPECT_EQ(fetch_until_marker(engine.get()).hash_count, kLaunchCoverage);
}

TEST_F(EngineInterfaceTest, ErrorOnTheSearchThreadIsLoggedAndEndsTheSearch) {
    EngineHandle engine;
    ASSERT_TRUE(engine.created());
    prepare(engine.get(), header_tail(), kNoNonce);
    GlogCapture log;
    cuda_sim::testing::inject_failure("cudaStreamSynchronize", cudaErrorLaunchFailure);
    find_nonce_async(engine.get(), 0, 2 * kLaunchCoverage);

    const SearchTotals failed = fetch_until_marker(engine.get());
    EXPECT_EQ(failed.hash_count, 0u);  // the first collection failed: nothing reported
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], HasSubstr("Error:unspecified launch failure"));
    EXPECT_EQ(log.lines()[0][0], 'E');

    stop(engine.get());
    find_nonce_async(engine.get(), 0, 2 * kLaunchCoverage);
    EXPECT_EQ(fetch_until_marker(engine.get()).hash_count, 2 * kLaunchCoverage);
}

// Why each search ended, as the GPU worker learns it after the marker: a failure the device
// keeps (a faulted launch) is told apart from one worth retrying.
TEST_F(EngineInterfaceTest, SearchEndReasonTellsRangeEndStopAndBothKindsOfFailure) {
    EngineHandle engine;
    ASSERT_TRUE(engine.created());
    prepare(engine.get(), header_tail(), kNoNonce);
    const auto reason = [&](std::string* text) {
        char message[64];
        std::memset(message, 'x', sizeof message);
        const std::int32_t r = search_end_reason(engine.get(), message, sizeof message);
        *text = message;
        return r;
    };
    std::string text;

    find_nonce_async(engine.get(), 0, kLaunchCoverage);
    fetch_until_marker(engine.get());
    EXPECT_EQ(reason(&text), TAZMER_SEARCH_RANGE_END);
    EXPECT_EQ(text, "");

    find_nonce_async(engine.get(), 0, ~std::uint64_t{0});
    fetch_one(engine.get());
    stop(engine.get());
    // The launches still queued at the stop are reported before its marker.
    EXPECT_EQ(fetch_until_marker(engine.get()).marker_search, 2u);
    EXPECT_EQ(reason(&text), TAZMER_SEARCH_STOPPED);

    struct Case {
        const char* call;
        cudaError_t error;
        tazmer_search_end reason;
        const char* text;
    };
    const Case cases[] = {
        {"cudaStreamSynchronize", cudaErrorInvalidValue, TAZMER_SEARCH_FAILED, "invalid argument"},
        {"cudaStreamSynchronize", cudaErrorLaunchFailure, TAZMER_SEARCH_DEVICE_LOST,
         "unspecified launch failure"},
        {"cudaLaunchKernel", cudaErrorIllegalAddress, TAZMER_SEARCH_DEVICE_LOST,
         "an illegal memory access was encountered"},
        {"cudaEventRecord", cudaErrorLaunchFailure, TAZMER_SEARCH_DEVICE_LOST,
         "unspecified launch failure"},
        // Errors only a new process clears, by number as older toolkits lack their names.
        {"cudaStreamSynchronize", cudaError_t(226), TAZMER_SEARCH_DEVICE_LOST,
         "uncorrectable error contained by the hardware"},
        {"cudaLaunchKernel", cudaError_t(721), TAZMER_SEARCH_DEVICE_LOST,
         "tensor memory not completely freed"},
        {"cudaStreamSynchronize", cudaError_t(810), TAZMER_SEARCH_DEVICE_LOST,
         "MPS client terminated"},
        {"cudaEventElapsedTime", cudaError_t(911), TAZMER_SEARCH_DEVICE_LOST,
         "external device error"},
    };
    GlogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        cuda_sim::testing::inject_failure(c.call, c.error);
        find_nonce_async(engine.get(), 0, 8 * kLaunchCoverage);
        fetch_until_marker(engine.get());
        EXPECT_EQ(reason(&text), c.reason);
        EXPECT_EQ(text, c.text);
        stop(engine.get());
    }

    EXPECT_EQ(search_end_reason(nullptr, nullptr, 0), -1);
    // A message cut to the caller's buffer is still terminated.
    char small[8];
    EXPECT_EQ(search_end_reason(engine.get(), small, sizeof small), TAZMER_SEARCH_DEVICE_LOST);
    EXPECT_STREQ(small, "externa");
}

}  // namespace
}  // namespace tazmer::cuda::testing
