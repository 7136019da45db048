// The CUDA engine linked against the real CUDA runtime. Without a driver (this build
// machine) every call must fail with the runtime's own text and nothing must crash; with
// one, discovery must agree with the runtime.

#include <cuda_runtime_api.h>
#include <gmock/gmock.h>

#include <array>
#include <string>

#include "../common/glog_capture.hpp"
#include "blake3/blake3.h"

namespace {

using tazmer::testing::GlogCapture;
using ::testing::ElementsAre;

bool driver_present() {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    (void)cudaGetLastError();
    return status != cudaErrorInsufficientDriver;
}

TEST(CudaEngineRealRuntimeTest, DiscoveryReportsAMissingDriver) {
    std::array<std::int32_t, 2> indexes{-1, -1};
    std::int32_t count = -1;
    GlogCapture log;
    const bool ok = query_available_gpu(indexes.data(), &count, 2);
    if (driver_present()) {
        EXPECT_TRUE(ok);
        EXPECT_GE(count, 0);
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(count, -1);
    EXPECT_THAT(indexes, ElementsAre(-1, -1));
    const std::string text = cudaGetErrorString(cudaErrorInsufficientDriver);
    EXPECT_THAT(log.lines(),
                ElementsAre("E Can not get number of cuda capable gpus. Error:" + text));
}

TEST(CudaEngineRealRuntimeTest, CreateHandlerWithoutADriverFailsCleanly) {
    if (driver_present()) GTEST_SKIP() << "a CUDA driver is present";
    GlogCapture log;
    int sentinel = 0;
    void* handle = &sentinel;
    const std::int32_t index = 0;
    EXPECT_FALSE(create_handler(&handle, &index));
    EXPECT_EQ(handle, &sentinel);
    const std::string text = cudaGetErrorString(cudaErrorInsufficientDriver);
    EXPECT_THAT(log.lines(), ElementsAre("E Failed to create handler. Error:" + text));
    finalize_handler(nullptr);
}

}  // namespace
