// The CUDA build's own side of the interface functions on the stand-in runtime: a failed
// device query, device flags, resources of an idle handle and which errors lose the
// device. What both engines share is tested in engine_suite.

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

using EngineInterfaceTest = SimEngineTest;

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

// Which runtime errors the device keeps (a faulted launch, errors only a new process
// clears) and which are worth retrying, wherever in a launch's life they come.
TEST_F(EngineInterfaceTest, SearchEndReasonTellsTheFailuresTheDeviceKeeps) {
    EngineHandle engine;
    ASSERT_TRUE(engine.created());
    prepare(engine.get(), header_tail(), kNoNonce);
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        cuda_sim::testing::inject_failure(c.call, c.error);
        find_nonce_async(engine.get(), 0, 8 * kLaunchCoverage);
        const SearchTotals failed = fetch_until_marker(engine.get());
        EXPECT_EQ(failed.nonces.size(), 0u);
        char message[64];
        std::memset(message, 'x', sizeof message);
        EXPECT_EQ(search_end_reason(engine.get(), message, sizeof message), c.reason);
        EXPECT_STREQ(message, c.text);
        stop(engine.get());
    }
}

}  // namespace
}  // namespace tazmer::cuda::testing
