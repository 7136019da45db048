// The OpenCL engine's own side, on PoCL's CPU device: launches the engine sizes itself,
// its largest hit store, the platform inventory, and set-up failures and device order
// against scripted runtimes. What both engines share is tested in engine_suite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "blake3/blake3.h"
#include "fake_cl_runtime.hpp"
#include "opencl/blake3_calculator.hpp"
#include "support/blake3_oracle.hpp"

namespace tazmer::opencl {
namespace {

using tazmer::testing::oracle_hits;
using ::testing::HasSubstr;
using testing::SetupStep;

constexpr char kPocl[] = "Portable Computing Language";
constexpr std::uint64_t kLaunch = 256 * 32;  // one group of 256 items, 32 nonces each
const PlatformChoice kPoclChoice{kPocl, CL_DEVICE_TYPE_ALL, true};

using Target = std::array<std::uint8_t, 32>;

std::vector<std::uint8_t> header_tail(std::uint8_t salt) {
    std::vector<std::uint8_t> tail(172);  // a 180-byte header without its nonce field
    for (std::size_t i = 0; i < tail.size(); ++i) {
        tail[i] = static_cast<std::uint8_t>((i + 8 + salt) % 251);
    }
    return tail;
}

// About one nonce in sixteen is a hit.
Target sparse_target() {
    Target target;
    target.fill(0xFF);
    target[0] = 0x0F;
    return target;
}

Target every_nonce() {
    Target target;
    target.fill(0xFF);
    return target;
}

// Without a fixed size the first launch is one unit (a work group per compute unit) and
// later ones follow the measured times; whatever sizes they take, the range is covered
// once with all its hits.
TEST(OpenClSizedLaunches, SizedLaunchesCoverTheRangeOnce) {
    Blake3Calculator calculator(0, LaunchGeometry{}, kPoclChoice);
    cl_uint units = 0;
    {
        cl_platform_id platform = nullptr;
        cl_device_id device = nullptr;
        ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
        ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
        ASSERT_EQ(
            clGetDeviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr),
            CL_SUCCESS);
    }
    EXPECT_EQ(calculator.launch_unit(), std::uint64_t{units} * kLaunch);

    const auto tail = header_tail(21);
    const auto target = sparse_target();
    calculator.prepare_data(tail.data(), static_cast<std::uint32_t>(tail.size()), target.data());
    const std::uint64_t start = 5;
    const std::uint64_t count = 24 * calculator.launch_unit() + 3;
    const std::uint64_t search = calculator.find_nonce_async(start, start + count);
    std::uint64_t hashes = 0;
    std::uint32_t launches = 0;
    std::vector<std::uint64_t> nonces;
    for (;;) {
        engine::CompletedJob job = calculator.fetch();
        EXPECT_EQ(job.search, search);
        if (job.finished) break;
        hashes += job.hash_count;
        launches += job.launches;
        EXPECT_GT(job.launch_time_us, 0u);
        nonces.insert(nonces.end(), job.nonces.begin(), job.nonces.end());
    }
    std::sort(nonces.begin(), nonces.end());
    EXPECT_EQ(hashes, count);
    EXPECT_GE(launches, 2u);
    EXPECT_EQ(nonces, oracle_hits(start, count, tail, target));
}

// Past the largest store the engine makes, a launch whose every nonce is a hit overflows
// it: the hits kept are genuine and distinct, and the ones it could not hold are counted.
TEST(OpenClSizedLaunches, HitsBeyondTheLargestStoreAreCountedAsLost) {
    const std::uint32_t groups = engine::kMaxHitStore / kLaunch + 8;
    Blake3Calculator calculator(0, LaunchGeometry{256, groups}, kPoclChoice);
    const auto tail = header_tail(31);
    const auto target = every_nonce();
    calculator.prepare_data(tail.data(), static_cast<std::uint32_t>(tail.size()), target.data());
    const std::uint64_t start = 1000;
    const std::uint64_t count = std::uint64_t{groups} * kLaunch;
    calculator.find_nonce_async(start, start + count);
    engine::CompletedJob job = calculator.fetch();
    ASSERT_FALSE(job.finished);
    EXPECT_EQ(job.hash_count, count);
    EXPECT_EQ(job.store_capacity, engine::kMaxHitStore);
    EXPECT_EQ(job.nonces.size(), engine::kMaxHitStore);
    EXPECT_GT(job.lost_hits, 0u);
    EXPECT_LE(job.nonces.size() + job.lost_hits, count);
    std::sort(job.nonces.begin(), job.nonces.end());
    EXPECT_EQ(std::adjacent_find(job.nonces.begin(), job.nonces.end()), job.nonces.end());
    EXPECT_GE(job.nonces.front(), start);
    EXPECT_LT(job.nonces.back(), start + count);
    EXPECT_TRUE(calculator.fetch().finished);
}

// The inventory of the platforms goes to standard error, never to standard output.
TEST(OpenClGpuQuery, PrintsTheInventoryOnStandardError) {
    struct Case {
        const char* platform;  // null: none named
        const char* printed;
    };
    const Case cases[] = {
        {kPocl, "\tCL_PLATFORM_NAME = Portable Computing Language\n"},
        {nullptr, "\t0 GPU devices found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        if (c.platform) {
            setenv("TAZMER_OPENCL_PLATFORM", c.platform, 1);
        } else {
            unsetenv("TAZMER_OPENCL_PLATFORM");
        }
        std::int32_t indexes[2] = {-1, -1};
        std::int32_t count = -1;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(query_available_gpu(indexes, &count, 2));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(count, c.platform ? 1 : 0);
        EXPECT_THAT(err, HasSubstr(c.printed));
    }
}

// A device that cannot start throws with the failed step instead of ending the process,
// so the other GPUs of a rig go on; its handles made so far are released.
TEST(OpenClSetupFailure, EachFailedStepThrowsNamingIt) {
    struct Case {
        SetupStep step;
        const char* message;
    };
    const Case cases[] = {
        {SetupStep::kContext, "clCreateContext failed: -5"},
        {SetupStep::kQueue, "clCreateCommandQueue failed: -5"},
        {SetupStep::kProgramBuild, "no program could be built for device "},
        {SetupStep::kKernel, "clCreateKernel failed: -5"},
        {SetupStep::kBuffer, "clCreateBuffer CHUNK_DATA failed: -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            ::testing::internal::CaptureStderr();
            Blake3Calculator calculator(0, LaunchGeometry{}, kPoclChoice,
                                        testing::real_api_failing_at(c.step));
            ::testing::internal::GetCapturedStderr();
            ADD_FAILURE() << "set-up succeeded";
        } catch (const std::runtime_error& error) {
            ::testing::internal::GetCapturedStderr();
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

// The handler opens the device the numbering by slot gives that index, not the driver's
// first: a driver listing two GPUs in reverse bus order still has GPU 0 on the lower bus.
TEST(OpenClDeviceOrder, EachHandlerOpensTheDeviceItsIndexNamesInSlotOrder) {
    testing::FakeClRuntime runtime;
    runtime.platforms.push_back(
        testing::FakePlatform{"AMD Accelerated Parallel Processing",
                              {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_GPU},
                              CL_SUCCESS,
                              "OpenCL 2.0",
                              {{testing::FakePci::Via::kKhrBusInfo, 0, 0x0b, 0, 0},
                               {testing::FakePci::Via::kKhrBusInfo, 0, 0x03, 0, 0}}});
    for (const std::int32_t index : {0, 1}) {
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(
            Blake3Calculator(index, LaunchGeometry{}, amd_platform_choice(), runtime.api()),
            std::runtime_error)
            << "the fake runtime refuses every context";
        ::testing::internal::GetCapturedStderr();
    }
    EXPECT_THAT(runtime.calls.context_devices,
                ::testing::ElementsAre(testing::FakeClRuntime::device_id(0, 1),
                                       testing::FakeClRuntime::device_id(0, 0)));
}

// PoCL's CPU device reports no slot: a device the engine has, without an address.
TEST(OpenClDeviceOrder, PciAddressIsAbsentWhereThePlatformHasNone) {
    setenv("TAZMER_OPENCL_PLATFORM", kPocl, 1);
    std::array<char, 32> address{};
    address.fill('x');
    EXPECT_FALSE(gpu_pci_address(0, address.data(), address.size()));
    EXPECT_EQ(address.front(), 'x') << "nothing is written without an address";
    char name[64] = {};
    EXPECT_TRUE(describe_gpu(0, name, nullptr, nullptr, sizeof name, nullptr))
        << "the same index is a device the engine has";
}

TEST(OpenClSetupFailure, MissingPlatformThrows) {
    EXPECT_THROW(Blake3Calculator(0, LaunchGeometry{}, amd_platform_choice()), std::runtime_error);
}

}  // namespace
}  // namespace tazmer::opencl
