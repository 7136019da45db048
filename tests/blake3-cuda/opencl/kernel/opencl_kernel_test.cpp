// d_find_nonce_opencl built from the embedded source on the CPU OpenCL runtime (PoCL),
// against the official BLAKE3 implementation and the host-compiled CUDA kernel.

#include <CL/cl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "cuda/kernel/d_find_nonce.cuh"
#include "cuda/kernel/search_kernels.hpp"
#include "opencl/kernel/kernel_geometry.hpp"
#include "opencl/kernel/opencl_kernel_source.hpp"
#include "support/blake3_oracle.hpp"

namespace tazmer::opencl {
namespace {

namespace test = tazmer::testing;
using test::Bytes;
using test::Digest;

// Deleter that calls the given clRelease function; unique_ptr needs the pointee type, hence
// remove_pointer_t on the OpenCL handle typedefs below.
template <typename Handle, cl_int (*Release)(Handle)>
struct Releaser {
    void operator()(Handle h) const { Release(h); }
};
using Context =
    std::unique_ptr<std::remove_pointer_t<cl_context>, Releaser<cl_context, clReleaseContext>>;
using Queue = std::unique_ptr<std::remove_pointer_t<cl_command_queue>,
                              Releaser<cl_command_queue, clReleaseCommandQueue>>;
using Program =
    std::unique_ptr<std::remove_pointer_t<cl_program>, Releaser<cl_program, clReleaseProgram>>;
using Kernel =
    std::unique_ptr<std::remove_pointer_t<cl_kernel>, Releaser<cl_kernel, clReleaseKernel>>;
using Buffer = std::unique_ptr<std::remove_pointer_t<cl_mem>, Releaser<cl_mem, clReleaseMemObject>>;

// Tests fill this by aggregate order: start, global size, local size, message length, capacity;
// unspecified fields keep these defaults.
struct Launch {
    std::uint64_t start_nonce = 0;
    std::size_t global_size = 1;
    std::size_t local_size = 1;
    std::uint32_t message_len = 8;
    std::uint32_t capacity = 1024;

    // From the host's constant: the tests below then fail if the kernel disagrees with it.
    std::uint64_t nonces_covered() const { return std::uint64_t{global_size} * kNoncesPerItem; }
};

// count is what the kernel reported and may exceed the store capacity when hits overflowed;
// recorded never holds more than capacity entries.
struct LaunchResult {
    std::uint32_t count = 0;
    std::vector<std::uint64_t> recorded;  // the claimed slots, sorted
};

class OpenClKernel : public ::testing::Test {
  protected:
    // Takes the first platform and its first device of any type. A failed ASSERT here leaves
    // kernel_ null, which SetUp turns into a skip for every test of the suite.
    static void SetUpTestSuite() {
        cl_platform_id platform = nullptr;
        ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS) << "no OpenCL platform";
        ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), CL_SUCCESS);
        cl_int status = CL_SUCCESS;
        context_.reset(clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status));
        ASSERT_EQ(status, CL_SUCCESS);
        queue_.reset(clCreateCommandQueue(context_.get(), device_, 0, &status));
        ASSERT_EQ(status, CL_SUCCESS);
        const char* source = d_find_nonce_opencl_source;
        program_.reset(clCreateProgramWithSource(context_.get(), 1, &source, nullptr, &status));
        ASSERT_EQ(status, CL_SUCCESS);
        // The options the engine builds with.
        if (clBuildProgram(program_.get(), 1, &device_, "-cl-std=CL2.0", nullptr, nullptr) !=
            CL_SUCCESS) {
            // A 64 KiB zero-filled buffer; printing through c_str stops at the first NUL, so the
            // unused tail is not shown.
            std::string log(1 << 16, '\0');
            clGetProgramBuildInfo(program_.get(), device_, CL_PROGRAM_BUILD_LOG, log.size(),
                                  log.data(), nullptr);
            FAIL() << "build failed:\n" << log.c_str();
        }
        kernel_.reset(clCreateKernel(program_.get(), "d_find_nonce_opencl", &status));
        ASSERT_EQ(status, CL_SUCCESS);
    }

    // Released in reverse order of creation: the kernel before its program, and the queue before
    // the context.
    static void TearDownTestSuite() {
        kernel_.reset();
        program_.reset();
        queue_.reset();
        context_.reset();
    }

    void SetUp() override {
        if (!kernel_) GTEST_SKIP() << "kernel set-up failed";
    }

    static Buffer buffer(cl_mem_flags flags, std::size_t size, void* host) {
        cl_int status = CL_SUCCESS;
        Buffer b(clCreateBuffer(context_.get(), flags, size, host, &status));
        EXPECT_EQ(status, CL_SUCCESS);
        return b;
    }

    // Each call makes fresh buffers: a 1024-byte chunk with the tail at its start and zeros after,
    // a store of capacity + 1 eight-byte slots, and a count starting at 0. The buffers release
    // when run returns.
    static LaunchResult run(const Launch& launch, const Bytes& tail, const Digest& target) {
        std::vector<std::uint8_t> chunk(1024, 0);
        std::copy(tail.begin(), tail.end(), chunk.begin());
        std::vector<std::uint8_t> target_bytes(target.begin(), target.end());
        const Buffer chunk_data =
            buffer(CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, chunk.size(), chunk.data());
        const Buffer target_buffer = buffer(CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                            target_bytes.size(), target_bytes.data());
        const Buffer store = buffer(CL_MEM_READ_WRITE, 8 * (launch.capacity + 1), nullptr);
        std::uint32_t count = 0;
        const Buffer count_buffer =
            buffer(CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof(count), &count);

        // The seven arguments go in the kernel's declared order, whose types code_objects_test
        // also pins: store, count, capacity, start nonce, message length, chunk, target.
        cl_kernel k = kernel_.get();
        cl_mem store_mem = store.get(), count_mem = count_buffer.get();
        cl_mem chunk_mem = chunk_data.get(), target_mem = target_buffer.get();
        const cl_uint capacity = launch.capacity, message_len = launch.message_len;
        const cl_ulong start = launch.start_nonce;
        EXPECT_EQ(clSetKernelArg(k, 0, sizeof(cl_mem), &store_mem), CL_SUCCESS);
        EXPECT_EQ(clSetKernelArg(k, 1, sizeof(cl_mem), &count_mem), CL_SUCCESS);
        EXPECT_EQ(clSetKernelArg(k, 2, sizeof(cl_uint), &capacity), CL_SUCCESS);
        EXPECT_EQ(clSetKernelArg(k, 3, sizeof(cl_ulong), &start), CL_SUCCESS);
        EXPECT_EQ(clSetKernelArg(k, 4, sizeof(cl_uint), &message_len), CL_SUCCESS);
        EXPECT_EQ(clSetKernelArg(k, 5, sizeof(cl_mem), &chunk_mem), CL_SUCCESS);
        EXPECT_EQ(clSetKernelArg(k, 6, sizeof(cl_mem), &target_mem), CL_SUCCESS);
        // One dimension, no offset; the queue was created with no properties, so it runs in order,
        // and the blocking count read below returns only after the kernel has run.
        EXPECT_EQ(clEnqueueNDRangeKernel(queue_.get(), k, 1, nullptr, &launch.global_size,
                                         &launch.local_size, 0, nullptr, nullptr),
                  CL_SUCCESS);
        LaunchResult result;
        EXPECT_EQ(clEnqueueReadBuffer(queue_.get(), count_mem, CL_TRUE, 0, sizeof(result.count),
                                      &result.count, 0, nullptr, nullptr),
                  CL_SUCCESS);
        // Only min(count, capacity) slots are read: with capacity 50 and a count of 57, 50 nonces
        // come back.
        result.recorded.resize(std::min(result.count, launch.capacity));
        if (!result.recorded.empty()) {
            EXPECT_EQ(
                clEnqueueReadBuffer(queue_.get(), store_mem, CL_TRUE, 0, 8 * result.recorded.size(),
                                    result.recorded.data(), 0, nullptr, nullptr),
                CL_SUCCESS);
        }
        // Work items claim slots in no fixed order, so both this and the expected lists are
        // compared sorted.
        std::sort(result.recorded.begin(), result.recorded.end());
        return result;
    }

    // The host-compiled CUDA kernel with N = 1 over the same nonces.
    static std::vector<std::uint64_t> host_kernel_hits(const Launch& launch, const Bytes& tail,
                                                       const Digest& target) {
        // Runs the emulated kernel once per item t, setting current_thread before each call; count
        // and store carry over between calls as one launch's would.
        cuda::KernelJob job{};
        std::copy(tail.begin(), tail.end(), reinterpret_cast<std::uint8_t*>(job.chunk));
        std::memcpy(job.target, target.data(), target.size());
        std::vector<std::uint64_t> store(launch.capacity);
        std::uint32_t count = 0;
        for (std::uint32_t t = 0; t < launch.global_size; ++t) {
            device_emulation::current_thread = {0, 1, t};
            cuda::d_find_nonce<1u>(store.data(), &count, launch.capacity, launch.start_nonce,
                                   launch.message_len, job);
        }
        store.resize(std::min(count, launch.capacity));
        std::sort(store.begin(), store.end());
        return store;
    }

    // Shared by every test of the suite, so the program is built once for the whole suite.
    static inline cl_device_id device_ = nullptr;
    static inline Context context_;
    static inline Queue queue_;
    static inline Program program_;
    static inline Kernel kernel_;
};

TEST_F(OpenClKernel, AgreesWithOracleAndHostKernelAcrossBlockBoundaries) {
    // Fixed seed so a failure reproduces. The message lengths sit on and beside 64-byte block
    // boundaries and reach the 1024-byte chunk; two variants per length alternate patterned and
    // random tails.
    std::mt19937_64 rng(11);
    unsigned variant = 0;
    for (std::uint32_t message_len :
         {8u, 9u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 180u, 577u, 1023u, 1024u}) {
        for (int repeat = 0; repeat < 2; ++repeat, ++variant) {
            SCOPED_TRACE("message_len=" + std::to_string(message_len) +
                         " variant=" + std::to_string(variant));
            // Random start, 16 items in groups of 4, the default capacity of 1024; the tail is
            // message_len - 8 bytes, the nonce taking the other 8.
            const Launch launch{rng(), 16, 4, message_len};
            const Bytes tail = variant % 2 ? test::random_tail(message_len - 8, rng)
                                           : test::pattern_tail(message_len - 8);
            // A nonce drawn from inside the covered range is handed to cutting_target, together
            // with the variant number.
            const Digest target = test::cutting_target(
                launch.start_nonce + rng() % launch.nonces_covered(), tail, variant);

            const auto expected =
                test::oracle_hits(launch.start_nonce, launch.nonces_covered(), tail, target);
            const LaunchResult result = run(launch, tail, target);
            EXPECT_EQ(result.count, expected.size());
            EXPECT_EQ(result.recorded, expected);
            EXPECT_EQ(host_kernel_hits(launch, tail, target), expected);
        }
    }
}

TEST_F(OpenClKernel, CoversItsRangeWhateverTheLocalSizeAndWrapsPastTheLastNonce) {
    const Bytes tail = test::pattern_tail(172);
    // start is 2^64 - 301, so a launch of 64 items runs past the top of the nonce space; start + i
    // wraps modulo 2^64, and after sorting the wrapped small values come first.
    const std::uint64_t start = ~std::uint64_t{0} - 300;
    // Each of 1, 8 and 64 divides the global size of 64; the 0xFF target expects every nonce, and
    // a capacity of 4096 must hold them all.
    for (std::size_t local_size : {1u, 8u, 64u}) {
        SCOPED_TRACE("local_size=" + std::to_string(local_size));
        const Launch launch{start, 64, local_size, 180, 4096};
        std::vector<std::uint64_t> expected;
        for (std::uint64_t i = 0; i < launch.nonces_covered(); ++i) expected.push_back(start + i);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(run(launch, tail, test::filled_target(0xFF)).recorded, expected);
    }
    // The same range under the 0x00 target expects no hit at all.
    EXPECT_EQ(run(Launch{start, 64, 64, 180}, tail, test::filled_target(0x00)).count, 0u);
}

// The code objects are built ahead of time, so the host cannot pass its count in: the
// source's own number must be the host's.
TEST(OpenClKernelSource, NoncesPerItemIsTheHostsLaunchCoverageConstant) {
    const std::string source = d_find_nonce_opencl_source;
    const std::string define = "#define NONCES_PER_ITEM ";
    // stoull parses the digits right after the define and stops at the first non-digit.
    const std::size_t at = source.find(define);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::stoull(source.substr(at + define.size())), kNoncesPerItem);
}

TEST_F(OpenClKernel, FullStoreKeepsExactlyCapacityValidNonces) {
    // Every nonce is a hit, and 8 items cover far more nonces than the 50 slots, so the store
    // fills. The test allows the count to run past capacity by at most one per item.
    const Launch launch{1000, 8, 8, 180, 50};
    const LaunchResult result = run(launch, test::pattern_tail(172), test::filled_target(0xFF));
    EXPECT_GE(result.count, launch.capacity);
    EXPECT_LE(result.count, launch.capacity + launch.global_size);
    ASSERT_EQ(result.recorded.size(), launch.capacity);
    EXPECT_EQ(std::adjacent_find(result.recorded.begin(), result.recorded.end()),
              result.recorded.end());
    EXPECT_GE(result.recorded.front(), launch.start_nonce);
    EXPECT_LT(result.recorded.back(), launch.start_nonce + launch.nonces_covered());
}

TEST_F(OpenClKernel, MessageLengthsOutsideOneChunkSearchNothing) {
    // 7 is shorter than the 8-byte nonce and 1025 is longer than the 1024-byte chunk; even the
    // all-hit target must then give a count of 0.
    for (std::uint32_t message_len : {7u, 1025u}) {
        SCOPED_TRACE(message_len);
        EXPECT_EQ(
            run(Launch{0, 4, 4, message_len}, test::pattern_tail(1024), test::filled_target(0xFF))
                .count,
            0u);
    }
}

}  // namespace
}  // namespace tazmer::opencl
