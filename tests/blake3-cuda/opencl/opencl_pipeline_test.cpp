// The OpenCL engine through its interface functions, running the kernel on PoCL's CPU
// device. The shared engine's launches are one work group (8192 nonces) fixed through
// TAZMER_OPENCL_GROUPS; one test runs the launches the engine sizes itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../common/glog_capture.hpp"
#include "blake3/blake3.h"
#include "fake_cl_runtime.hpp"
#include "opencl/blake3_calculator.hpp"
#include "support/blake3_oracle.hpp"

namespace tazmer::opencl {
namespace {

using tazmer::testing::GlogCapture;
using tazmer::testing::oracle_hits;
using ::testing::HasSubstr;
using testing::SetupStep;

constexpr char kPocl[] = "Portable Computing Language";
constexpr std::uint64_t kLaunch = 256 * 32;  // one group of 256 items, 32 nonces each
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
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

struct Record {
    bool batch = false;
    SearchRecord record{};
    std::vector<std::uint64_t> nonces;
};

Record fetch_record(void* handle) {
    Record out;
    out.nonces.assign(1u << 16, 0);
    out.batch = fetch_valid_nonce(handle, out.nonces.data(),
                                  static_cast<std::uint32_t>(out.nonces.size()), &out.record);
    out.nonces.resize(out.batch ? out.record.nonce_count : 0);
    return out;
}

// Every record up to and including the end marker.
std::vector<Record> drain(void* handle) {
    std::vector<Record> records;
    for (;;) {
        records.push_back(fetch_record(handle));
        if (!records.back().batch) return records;
    }
}

struct SearchTotal {
    std::uint64_t hashes = 0;
    std::uint64_t lost = 0;
    std::vector<std::uint64_t> nonces;  // ascending
};

// What the batches of one search reported.
SearchTotal total_of(const std::vector<Record>& records, std::uint64_t search) {
    SearchTotal total;
    std::multiset<std::uint64_t> nonces;
    for (const Record& r : records) {
        if (!r.batch || r.record.search != search) continue;
        total.hashes += r.record.hash_count;
        total.lost += r.record.lost_hits;
        nonces.insert(r.nonces.begin(), r.nonces.end());
    }
    EXPECT_EQ(std::set<std::uint64_t>(nonces.begin(), nonces.end()).size(), nonces.size())
        << "a nonce was reported twice";
    total.nonces.assign(nonces.begin(), nonces.end());
    return total;
}

std::string end_message(void* handle, std::int32_t* reason) {
    std::array<char, 256> message{};
    *reason = search_end_reason(handle, message.data(), message.size());
    return message.data();
}

class OpenClPipeline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TAZMER_OPENCL_PLATFORM", kPocl, 1);
        setenv("TAZMER_OPENCL_GROUPS", "1", 1);
        const std::int32_t index = 0;
        ASSERT_TRUE(create_handler(&handle_, &index));
        unsetenv("TAZMER_OPENCL_GROUPS");
    }
    static void TearDownTestSuite() {
        finalize_handler(handle_);
        handle_ = nullptr;
    }

    static void prepare(const std::vector<std::uint8_t>& tail, const Target& target) {
        prepare_data(handle_, tail.data(), static_cast<std::uint32_t>(tail.size()), target.data());
    }

    static void* handle_;
};

void* OpenClPipeline::handle_ = nullptr;

TEST_F(OpenClPipeline, ShortRangeCountsOnlyItsNoncesAndReportsOnlyItsHits) {
    const auto tail = header_tail(0);
    const auto target = sparse_target();
    ::testing::internal::CaptureStderr();
    prepare(tail, target);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "prepare data done\n");

    const std::uint64_t start = (std::uint64_t{1} << 40) + 3;
    const std::uint64_t search = find_nonce_async(handle_, start, start + 100);
    ASSERT_NE(search, 0u);
    const std::vector<Record> records = drain(handle_);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].record.search, search);
    EXPECT_EQ(records[0].record.hash_count, 100u) << "the launch's nonces past the range counted";
    EXPECT_EQ(records[0].record.launches, 1u);
    EXPECT_EQ(records[0].record.store_capacity, engine::hit_store_capacity(kLaunch, target));
    EXPECT_GT(records[0].record.launch_time_us, 0u);
    EXPECT_FALSE(records[1].batch);
    EXPECT_EQ(records[1].record.search, search);

    const std::vector<std::uint64_t> expected = oracle_hits(start, 100, tail, target);
    EXPECT_GT(expected.size(), 1u);
    EXPECT_EQ(total_of(records, search).nonces, expected);
    std::int32_t reason = -1;
    EXPECT_EQ(end_message(handle_, &reason), "");
    EXPECT_EQ(reason, TAZMER_SEARCH_RANGE_END);
}

// The second launch of the range passes 2^64: the kernel's nonces wrap to 0 there, and
// none of those may be reported or counted.
TEST_F(OpenClPipeline, RangesCoverEachNonceOnceAndNeverWrapPastTheTop) {
    struct Case {
        const char* what;
        std::uint64_t start;
        std::uint64_t count;
    };
    const Case cases[] = {
        {"exactly three launches", 12345, 3 * kLaunch},
        {"up to the top of the nonce space", kTop - kLaunch - 10, kLaunch + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tail = header_tail(7);
        const auto target = sparse_target();
        prepare(tail, target);
        const std::uint64_t search = find_nonce_async(handle_, c.start, c.start + c.count);
        const std::vector<Record> records = drain(handle_);
        const SearchTotal total = total_of(records, search);
        EXPECT_EQ(total.hashes, c.count);
        EXPECT_EQ(total.nonces, oracle_hits(c.start, c.count, tail, target));
        EXPECT_EQ(records.back().record.search, search);
    }
}

TEST_F(OpenClPipeline, EmptyRangeGivesOnlyTheMarker) {
    prepare(header_tail(0), sparse_target());
    for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{10, 10}, {11, 10}}) {
        const std::uint64_t search = find_nonce_async(handle_, start, end);
        const std::vector<Record> records = drain(handle_);
        ASSERT_EQ(records.size(), 1u) << start << ".." << end;
        EXPECT_EQ(records[0].record.search, search);
        EXPECT_EQ(records[0].record.hash_count, 0u);
    }
}

// The store is sized from the launch and the target: a target every nonce meets fills
// the launch with hits, and none is lost.
TEST_F(OpenClPipeline, EasyTargetLosesNoHits) {
    const auto tail = header_tail(1);
    prepare(tail, every_nonce());
    const std::uint64_t search = find_nonce_async(handle_, 0, kLaunch);
    const std::vector<Record> records = drain(handle_);
    const SearchTotal total = total_of(records, search);
    EXPECT_EQ(total.nonces.size(), kLaunch);
    EXPECT_EQ(total.lost, 0u);
    EXPECT_GE(records[0].record.store_capacity, kLaunch);
}

// Two launches are queued before the first is reported, so when the caller sees the first
// record the second is already on the device: a new search or a stop then lets it finish
// and reports it under its own search, with every hit of every nonce it counts.
TEST_F(OpenClPipeline, QueuedLaunchesFinishUnderTheirSearchWhenANewSearchReplacesIt) {
    const auto old_tail = header_tail(11);
    const auto new_tail = header_tail(12);
    const auto target = sparse_target();
    prepare(old_tail, target);
    const std::uint64_t old_start = 1u << 20;
    const std::uint64_t old_search = find_nonce_async(handle_, old_start, kTop);
    std::vector<Record> records{fetch_record(handle_)};
    ASSERT_TRUE(records[0].batch);

    prepare(new_tail, target);
    const std::uint64_t new_start = 1u << 30;
    const std::uint64_t new_search = find_nonce_async(handle_, new_start, new_start + 3 * kLaunch);
    EXPECT_EQ(new_search, old_search + 1);
    for (const Record& r : drain(handle_)) records.push_back(r);

    bool new_seen = false;
    for (const Record& r : records) {
        new_seen = new_seen || r.record.search == new_search;
        if (new_seen) {
            EXPECT_EQ(r.record.search, new_search) << "an old record came late";
        }
    }
    const SearchTotal old_total = total_of(records, old_search);
    EXPECT_GE(old_total.hashes, 2 * kLaunch) << "the launch queued for the old job was dropped";
    EXPECT_EQ(old_total.nonces, oracle_hits(old_start, old_total.hashes, old_tail, target));
    const SearchTotal new_total = total_of(records, new_search);
    EXPECT_EQ(new_total.hashes, 3 * kLaunch);
    EXPECT_EQ(new_total.nonces, oracle_hits(new_start, 3 * kLaunch, new_tail, target));
    EXPECT_FALSE(records.back().batch);
    EXPECT_EQ(records.back().record.search, new_search) << "the replaced search got a marker";
}

TEST_F(OpenClPipeline, StopReportsTheQueuedLaunchesBeforeTheMarker) {
    const auto tail = header_tail(13);
    const auto target = sparse_target();
    prepare(tail, target);
    const std::uint64_t start = 77;
    const std::uint64_t search = find_nonce_async(handle_, start, kTop);
    std::vector<Record> records{fetch_record(handle_)};
    ASSERT_TRUE(records[0].batch);
    ::stop(handle_);
    for (const Record& r : drain(handle_)) records.push_back(r);

    const SearchTotal total = total_of(records, search);
    EXPECT_GE(total.hashes, 2 * kLaunch);
    EXPECT_EQ(total.nonces, oracle_hits(start, total.hashes, tail, target));
    EXPECT_FALSE(records.back().batch);
    EXPECT_EQ(records.back().record.search, search);
    std::int32_t reason = -1;
    end_message(handle_, &reason);
    EXPECT_EQ(reason, TAZMER_SEARCH_STOPPED);
}

// A refused job leaves none: the next search fails at once with the reason, and neither
// the refused job nor the one before it is searched.
TEST_F(OpenClPipeline, RefusedUploadLeavesNoJobAndTheNextSearchFailsWithTheReason) {
    prepare(header_tail(0), sparse_target());
    const std::vector<std::uint8_t> too_long(kMaxTailBytes + 1, 0x42);
    GlogCapture log;
    prepare(too_long, sparse_target());
    EXPECT_TRUE(log.contains(
        "E Failed to prepare data. Error:header tail of 1017 bytes exceeds the 1016 bytes the "
        "kernel hashes"));
    EXPECT_EQ(find_nonce_async(handle_, 0, 10 * kLaunch), 0u);
    const std::vector<Record> records = drain(handle_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].record.search, 0u);
    std::int32_t reason = -1;
    EXPECT_THAT(end_message(handle_, &reason), HasSubstr("no job to search: header tail of 1017"));
    EXPECT_EQ(reason, TAZMER_SEARCH_FAILED);

    prepare(header_tail(0), sparse_target());
    const std::uint64_t search = find_nonce_async(handle_, 0, 1);
    EXPECT_NE(search, 0u);
    EXPECT_EQ(drain(handle_).back().record.search, search);
}

TEST_F(OpenClPipeline, StopWithoutASearchReturnsAndRepeatsHarmlessly) {
    ::stop(handle_);
    ::stop(handle_);
    prepare(header_tail(0), sparse_target());
    find_nonce_async(handle_, 0, 1);
    EXPECT_EQ(drain(handle_).size(), 2u);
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

TEST(OpenClGpuQuery, CountsTheChosenPlatformsDevicesAndPrintsTheInventoryOnStandardError) {
    setenv("TAZMER_OPENCL_PLATFORM", kPocl, 1);
    std::int32_t indexes[4] = {-1, -1, -1, -1};
    std::int32_t count = -1;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(query_available_gpu(indexes, &count, 4));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(count, 1);
    EXPECT_THAT(indexes, ::testing::ElementsAre(0, -1, -1, -1));
    EXPECT_THAT(err, HasSubstr("\tCL_PLATFORM_NAME = Portable Computing Language\n"));
}

TEST(OpenClGpuQuery, WithoutTheAmdPlatformThereIsNoGpuAndTheReasonIsPrinted) {
    unsetenv("TAZMER_OPENCL_PLATFORM");
    std::int32_t indexes[2] = {-1, -1};
    std::int32_t count = -1;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(query_available_gpu(indexes, &count, 2));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0);
    EXPECT_THAT(indexes, ::testing::ElementsAre(-1, -1));
    EXPECT_THAT(err, HasSubstr("\t0 GPU devices found\n"));
    EXPECT_THAT(err, HasSubstr("TAZMER_OPENCL_PLATFORM"));
}

// A launch whose enqueue fails never ran, so it counts nothing; each failure still hands
// the caller a record (so a GPU worker gets to its commands), and a failure that persists
// ends the search as failed. A local size beyond what any device accepts makes every
// enqueue fail.
TEST(OpenClFailedLaunch, EachFailureWakesTheCallerAndThirdInARowEndsTheSearchAsFailed) {
    Blake3Calculator calculator(0, LaunchGeometry{1u << 16, 1}, kPoclChoice);
    void* handle = &calculator;
    const auto tail = header_tail(0);
    const auto target = sparse_target();
    calculator.prepare_data(tail.data(), static_cast<std::uint32_t>(tail.size()), target.data());
    ::testing::internal::CaptureStderr();
    const std::uint64_t search = calculator.find_nonce_async(0, kTop);
    const std::vector<Record> records = drain(handle);
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(records.size(), 3u) << "two empty records for the retried launches, then the marker";
    for (const Record& r : records) {
        EXPECT_EQ(r.record.search, search);
        EXPECT_TRUE(r.nonces.empty());
        EXPECT_EQ(r.record.hash_count, 0u);
    }
    EXPECT_FALSE(records.back().batch);
    EXPECT_THAT(err, HasSubstr("clEnqueueNDRangeKernel failed:"));
    std::int32_t reason = -1;
    EXPECT_THAT(end_message(handle, &reason), HasSubstr("3 launches failed in a row"));
    EXPECT_EQ(reason, TAZMER_SEARCH_FAILED);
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

// PoCL's CPU device reports no slot; an index the platform does not have has none either.
TEST(OpenClDeviceOrder, PciAddressIsAbsentWherePlatformOrIndexHasNone) {
    setenv("TAZMER_OPENCL_PLATFORM", kPocl, 1);
    std::array<char, 32> address{};
    address.fill('x');
    for (const std::int32_t index : {0, 1, -1}) {
        EXPECT_FALSE(gpu_pci_address(index, address.data(), address.size())) << index;
    }
    EXPECT_EQ(address.front(), 'x') << "nothing is written without an address";
    char name[64] = {};
    EXPECT_TRUE(describe_gpu(0, name, nullptr, nullptr, sizeof name, nullptr))
        << "the same index is a device the engine has";
}

TEST(OpenClSetupFailure, MissingPlatformOrDeviceFailsTheHandlerOnly) {
    EXPECT_THROW(Blake3Calculator(0, LaunchGeometry{}, amd_platform_choice()), std::runtime_error);
    setenv("TAZMER_OPENCL_PLATFORM", kPocl, 1);
    GlogCapture log;
    int sentinel = 0;
    void* handle = &sentinel;
    const std::int32_t index = 1;
    EXPECT_FALSE(create_handler(&handle, &index));
    EXPECT_EQ(handle, &sentinel);
    EXPECT_TRUE(
        log.contains("E Failed to create handler. Error:No GPU Found Specified by Gpu Index (1)"));
}

}  // namespace
}  // namespace tazmer::opencl
