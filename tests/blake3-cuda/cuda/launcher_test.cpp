/*
 * Checks the launcher on the simulated runtime. Each compute capability is mapped to a kernel
 * description, a grid and a block size, and a small `find_nonce` launch must run that
 * description's kernel and report grid × block × nonces per thread as its coverage. A launch the
 * runtime refuses must throw instead of returning a count. Two launches queued on one stream must
 * each keep the job they were given, even when the caller changes its job struct between them.
 */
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
        // The expected grid is two multiprocessors times the blocks that fit on one, e.g. 8.6 with
        // 64-thread blocks: 2 × 16 = 32.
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
        // One device of this compute capability with two multiprocessors, as the grid values above
        // assume.
        use_devices("1", c.compute, "2");
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        cudaDeviceProp properties{};
        ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);

        // Only the major version is passed, so 8.6 and 8.0 share a description, and so do 7.5 and
        // 9.0.
        const SearchKernelDescription& description = search_kernel_description(properties.major);
        // Compared by address: the description must be the shared static object itself, not a
        // copy.
        EXPECT_EQ(&description, c.description);
        EXPECT_EQ(description.nonces_per_thread, c.nonces_per_thread);
        // Starting at -1 makes it visible if `kernel_config` leaves an output unset.
        std::int32_t grid = -1;
        std::int32_t block = -1;
        kernel_config(grid, block, description);
        EXPECT_EQ(grid, c.grid);
        EXPECT_EQ(block, c.block);

        // A small launch: which instance ran, and the coverage it reports.
        std::array<std::uint64_t, 1024> store{};
        std::uint32_t count = 0;
        // Recording starts just before the launch, so the taken events hold only this launch.
        cuda_sim::testing::record_events(true);
        const KernelJob job{};
        const std::uint64_t covered =
            find_nonce(store.data(), &count, 1024, 0, 172, job, 2, 3, description, nullptr);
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
        // A 2048-thread block is above the 1024-thread limit, so the runtime refuses the launch.
        find_nonce(store.data(), &count, 1024, 0, 172, KernelJob{}, 1, 2048, kFindNonce1, nullptr);
        ADD_FAILURE() << "a block of 2048 threads was accepted";
    } catch (const std::runtime_error& error) {
        // The exception carries the runtime's own text for the configuration error.
        EXPECT_STREQ(error.what(), "invalid configuration argument");
    }
}

// Each launch carries its own job, taken when it is queued: two launches queued back to back
// on one stream with different jobs each search their own.
TEST_F(LauncherTest, EachLaunchSearchesTheJobItWasQueuedWith) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamDefault), cudaSuccess);
    engine::SearchJob job;
    const auto tail = header_tail();
    std::copy(tail.begin(), tail.end(), job.chunk.begin());
    job.tail_len = 172;
    // The every-nonce target makes each hashed nonce a hit.
    std::copy(kEveryNonce.begin(), kEveryNonce.end(), job.target.begin());
    KernelJob carried = kernel_job(job);

    std::array<std::uint64_t, 64> first{};
    std::array<std::uint64_t, 64> second{};
    std::uint32_t first_count = 0;
    std::uint32_t second_count = 0;
    // Grid 1 × block 1 × 64 nonces per thread gives exactly 64 nonces, which fills the 64-entry
    // store.
    find_nonce(first.data(), &first_count, 64, 0, 172, carried, 1, 1, kFindNonce2, stream);
    // Zeroing the target after the first launch is queued must not reach that launch. The second
    // launch gets the zero target and so finds no hits.
    std::fill(std::begin(carried.target), std::end(carried.target), 0);
    find_nonce(second.data(), &second_count, 64, 0, 172, carried, 1, 1, kFindNonce2, stream);
    // Both counts are written by the device, so they are read only after the stream drains.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(first_count, 64u);
    EXPECT_EQ(second_count, 0u);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
}  // namespace tazmer::cuda::testing
