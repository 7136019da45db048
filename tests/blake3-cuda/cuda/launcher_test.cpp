#include "cuda/launcher.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "cuda/kernel/search_kernels.hpp"
#include "sim_engine_fixture.hpp"

namespace tazmer::cuda::testing {
namespace {

using LauncherTest = SimEngineTest;

TEST_F(LauncherTest, GeometryAndKernelFollowTheComputeCapabilityMajor) {
    struct Case {
        const char* compute;
        const SearchKernelDescription* description;
        std::int32_t grid;  // two multiprocessors
        std::int32_t block;
        std::uint32_t nonces_per_thread;
        const void* kernel;
    };
    const Case cases[] = {
        {"8.6", &kFindNonce2, 2 * 16, 64, 64, search_kernels().find_nonce_2},
        {"8.0", &kFindNonce2, 2 * 32, 64, 64, search_kernels().find_nonce_2},
        {"7.5", &kFindNonce1, 2 * 8, 128, 32, search_kernels().find_nonce_1},
        {"9.0", &kFindNonce1, 2 * 16, 128, 32, search_kernels().find_nonce_1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compute);
        use_devices("1", c.compute, "2");
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        cudaDeviceProp properties{};
        ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);

        const SearchKernelDescription& description = search_kernel_description(properties.major);
        EXPECT_EQ(&description, c.description);
        EXPECT_EQ(description.nonces_per_thread, c.nonces_per_thread);
        std::int32_t grid = -1;
        std::int32_t block = -1;
        kernel_config(grid, block, description);
        EXPECT_EQ(grid, c.grid);
        EXPECT_EQ(block, c.block);

        // A small launch: which instance ran, and the coverage it reports.
        std::array<std::uint64_t, 1024> store{};
        std::uint32_t count = 0;
        cuda_sim::testing::record_events(true);
        const std::uint64_t covered =
            find_nonce(store.data(), &count, 1024, 0, 172, 2, 3, description, nullptr);
        const auto events = cuda_sim::testing::take_events();
        EXPECT_EQ(covered, 2u * 3u * std::uint64_t{c.nonces_per_thread});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kernel, c.kernel);
    }
}

TEST_F(LauncherTest, RefusedLaunchRaisesRatherThanCountingNoncesNeverSearched) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    std::array<std::uint64_t, 1024> store{};
    std::uint32_t count = 0;
    try {
        find_nonce(store.data(), &count, 1024, 0, 172, 1, 2048, kFindNonce1, nullptr);
        ADD_FAILURE() << "a block of 2048 threads was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid configuration argument");
    }
}

TEST_F(LauncherTest, UploadZeroFillsTheWholeChunkAndRefusesOverlongTails) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const auto* chunk = static_cast<const std::uint8_t*>(search_kernels().chunk_data);
    const auto* target = static_cast<const std::uint8_t*>(search_kernels().target);
    Target job_target{};
    job_target[0] = 0x12;
    job_target[31] = 0x34;

    cuda::prepare(header_tail(172).data(), 172, kEveryNonce.data());
    cuda::prepare(header_tail(100).data(), 100, job_target.data());
    EXPECT_TRUE(std::equal(chunk, chunk + 100, header_tail(100).begin()));
    EXPECT_TRUE(std::all_of(chunk + 100, chunk + 1024, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(target, target + 32, job_target.begin()));

    cuda::prepare(header_tail(1016).data(), 1016, job_target.data());
    EXPECT_TRUE(std::equal(chunk, chunk + 1016, header_tail(1016).begin()));

    EXPECT_THROW(cuda::prepare(header_tail(1017).data(), 1017, kEveryNonce.data()),
                 std::length_error);
    EXPECT_TRUE(std::equal(chunk, chunk + 1016, header_tail(1016).begin()));
    EXPECT_TRUE(std::equal(target, target + 32, job_target.begin()));
}

}  // namespace
}  // namespace tazmer::cuda::testing
