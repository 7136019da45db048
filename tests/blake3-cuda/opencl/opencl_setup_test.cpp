/*
 * Tests the OpenCL setup routines against a fake runtime: platform choice by exact name, device
 * choice by type and index with slot ordering, reading and formatting PCI addresses, the GPU
 * inventory printed to standard error, code-object lookup by device name, and program creation
 * from a binary or from source. Each test fills a FakeClRuntime with platforms and devices, then
 * hands the ClApi from runtime.api() to the function under test, so every OpenCL call reaches the
 * fake. The fake's ids come from platform_id and device_id by position, which is how expectations
 * name the objects that were chosen. Helpers capture standard output and standard error around a
 * call so the printed text can be compared exactly.
 */
#include "opencl/opencl_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "../common/glog_capture.hpp"
#include "fake_cl_runtime.hpp"
#include "opencl/pci_address.hpp"

namespace tazmer::opencl {
namespace {

using tazmer::testing::GlogCapture;
using testing::FakeClRuntime;
using testing::FakePlatform;
using ::testing::HasSubstr;

constexpr char kAmd[] = "AMD Accelerated Parallel Processing";
constexpr cl_device_type kGpu = CL_DEVICE_TYPE_GPU;
constexpr cl_device_type kCpu = CL_DEVICE_TYPE_CPU;

// Maps a returned platform handle back to its position among the first eight fake ids. It gives
// nullopt when nothing was chosen and 99 for a handle outside those eight, a value no case
// expects, so a stray handle fails the comparison.
std::optional<std::size_t> chosen_index(std::optional<cl_platform_id> platform) {
    if (!platform) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        if (*platform == FakeClRuntime::platform_id(i)) {
            return i;
        }
    }
    return 99;
}

TEST(AmdPlatformChoice, TakesTheFirstPlatformWhoseNameMatchesExactly) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::optional<std::size_t> expected;
    };
    // The name must match in full: both one character more and one character less yield no
    // platform. With "Portable Computing Language" at position 0 and AMD at 1 and 2, the first AMD
    // platform, position 1, is taken.
    const Case cases[] = {
        {"only AMD", {kAmd}, 0},
        {"first of two AMD platforms", {"Portable Computing Language", kAmd, kAmd}, 1},
        {"longer name", {"AMD Accelerated Parallel Processing 2"}, std::nullopt},
        {"shorter name", {"AMD Accelerated Parallel Processin"}, std::nullopt},
        {"other platform only", {"Clover"}, std::nullopt},
        {"no platform", {}, std::nullopt},
    };
    // Each case gets a fresh runtime, and every platform holds one GPU, so only the names decide
    // the result.
    for (const Case& c : cases) {
        FakeClRuntime runtime;
        for (const std::string& name : c.names) {
            runtime.platforms.push_back(FakePlatform{name, {kGpu}});
        }
        EXPECT_EQ(chosen_index(getAmdGpuPlatformId(runtime.api())), c.expected) << c.what;
    }
}

TEST(AmdPlatformChoice, FailedPlatformQueryMeansNoPlatform) {
    FakeClRuntime runtime;
    runtime.platforms.push_back(FakePlatform{kAmd, {kGpu}});
    // The platform listing itself fails here, so no platform is returned even though an AMD one is
    // present.
    runtime.platform_query_status = CL_OUT_OF_HOST_MEMORY;
    EXPECT_FALSE(getAmdGpuPlatformId(runtime.api()).has_value());
}

TEST(DeviceChoice, IndexesCountOnlyDevicesOfTheRequestedType) {
    FakeClRuntime runtime;
    // The CPU at position 0 is skipped when counting GPUs, so GPU index 0 is device position 1 and
    // GPU index 1 is position 2.
    runtime.platforms.push_back(FakePlatform{kAmd, {kCpu, kGpu, kGpu}});
    runtime.platforms.push_back(FakePlatform{"Portable Computing Language", {kCpu}});
    const ClApi api = runtime.api();
    const cl_platform_id amd = FakeClRuntime::platform_id(0);
    const cl_platform_id pocl = FakeClRuntime::platform_id(1);

    struct Case {
        const char* what;
        cl_platform_id platform;
        std::int32_t index;
        cl_device_type type;
        std::optional<cl_device_id> expected;
    };
    // A negative index acts as 0. Index 2 equals the GPU count of 2 and yields nothing.
    // CL_DEVICE_TYPE_ALL lets the second platform's lone CPU be chosen.
    const Case cases[] = {
        {"negative index is GPU 0", amd, -1, kGpu, FakeClRuntime::device_id(0, 1)},
        {"index 0", amd, 0, kGpu, FakeClRuntime::device_id(0, 1)},
        {"last GPU", amd, 1, kGpu, FakeClRuntime::device_id(0, 2)},
        {"index equal to the count", amd, 2, kGpu, std::nullopt},
        {"CPU-only platform has no GPU", pocl, 0, kGpu, std::nullopt},
        {"any type accepts the CPU", pocl, 0, CL_DEVICE_TYPE_ALL, FakeClRuntime::device_id(1, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getDeviceId(c.platform, c.index, c.type, api), c.expected) << c.what;
    }
}

TEST(DeviceChoice, FailedDeviceQueryMeansNoDevice) {
    FakeClRuntime runtime;
    // The third FakePlatform field is the status this platform's device query returns, so
    // getDeviceId sees a failure and returns nothing.
    runtime.platforms.push_back(FakePlatform{kAmd, {kGpu}, CL_INVALID_PLATFORM});
    EXPECT_FALSE(getDeviceId(FakeClRuntime::platform_id(0), 0, kGpu, runtime.api()).has_value());
}

using Via = testing::FakePci::Via;

// What the engine reads of each way a driver can report a device's slot.
TEST(PciAddress, ReadsTheKhrQueryOrAmdsTopologyAsLowerCaseHexadecimal) {
    // The FakePci values after the query kind are domain, bus, device and function. For example,
    // 0x1a, 0xaf, 0x1f, 7 formats as "001a:af:1f.7": four hex digits for the domain, two for the
    // bus and the device, and one for the function.
    struct Case {
        const char* what;
        testing::FakePci pci;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"KHR query", {Via::kKhrBusInfo, 0, 0x03, 0, 0}, "0000:03:00.0"},
        {"KHR query, every field", {Via::kKhrBusInfo, 0x1a, 0xaf, 0x1f, 7}, "001a:af:1f.7"},
        {"AMD topology, high bus", {Via::kAmdTopology, 0, 0xc3, 0x10, 1}, "0000:c3:10.1"},
        {"AMD topology not PCIe", {Via::kAmdTopology, 0, 3, 0, 0, 2}, std::nullopt},
        {"no query answered", {Via::kNone, 0, 3, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeClRuntime runtime;
        // The fourth FakePlatform field is the version string and the fifth holds one PCI record
        // per device, in device order.
        runtime.platforms.push_back(FakePlatform{kAmd, {kGpu}, CL_SUCCESS, "OpenCL 2.0", {c.pci}});
        const auto address = query_pci_address(FakeClRuntime::device_id(0, 0), runtime.api());
        // The address is formatted only when the query produced one, so both absent cases compare
        // equal to nullopt.
        EXPECT_EQ(address ? std::optional(format_pci_address(*address)) : std::nullopt, c.expected)
            << c.what;
    }
}

// Drivers need not enumerate GPUs in slot order; the engine numbers them by slot so that
// a GPU's number names the same card on every start.
TEST(DeviceChoice, DevicesWithAnAddressComeInAddressOrderThenTheOthersInPlatformOrder) {
    FakeClRuntime runtime;
    // Sorted by address, the GPUs with an address are position 3 (0000:03), position 1 (0000:0a)
    // and position 4 (0001:01). The domain outranks the bus, and KHR and AMD topology addresses
    // sort together. Positions 0 and 2 have no address and follow in platform order. Position 5 is
    // the CPU at 0000:01.
    runtime.platforms.push_back(FakePlatform{kAmd,
                                             {kGpu, kGpu, kGpu, kGpu, kGpu, kCpu},
                                             CL_SUCCESS,
                                             "OpenCL 2.0",
                                             {{},
                                              {Via::kKhrBusInfo, 0, 0x0a, 0, 0},
                                              {},
                                              {Via::kAmdTopology, 0, 0x03, 0, 0},
                                              {Via::kKhrBusInfo, 1, 0x01, 0, 0},
                                              {Via::kKhrBusInfo, 0, 0x01, 0, 0}}});
    const ClApi api = runtime.api();
    const cl_platform_id amd = FakeClRuntime::platform_id(0);
    const auto device = [](std::size_t position) { return FakeClRuntime::device_id(0, position); };
    EXPECT_THAT(ordered_devices(amd, kGpu, api),
                ::testing::ElementsAre(device(3), device(1), device(4), device(0), device(2)));
    for (const auto& [index, expected] :
         {std::pair{0, device(3)}, {1, device(1)}, {2, device(4)}, {4, device(2)}}) {
        EXPECT_EQ(getDeviceId(amd, index, kGpu, api), expected) << "GPU " << index;
    }
    // Index 5 equals the number of GPUs, so no device is returned.
    EXPECT_FALSE(getDeviceId(amd, 5, kGpu, api).has_value());
    // With any type allowed, the CPU at 0000:01:00.0 has the lowest address and becomes index 0.
    EXPECT_EQ(getDeviceId(amd, 0, CL_DEVICE_TYPE_ALL, api), device(5))
        << "the lowest address among devices of any type";
}

// Holds the count written by Getgpunum and the text captured from each stream during the call.
struct Inventory {
    std::int32_t count;
    std::string out;
    std::string err;
};

// The count is seeded with a value no case expects (-5, 7 or 3), so each test proves Getgpunum
// overwrote it. The choice defaults to the AMD platform choice.
Inventory run_getgpunum(FakeClRuntime& runtime, std::int32_t initial,
                        const PlatformChoice& choice = amd_platform_choice()) {
    const ClApi api = runtime.api();
    Inventory result{initial, {}, {}};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Getgpunum(&result.count, choice, api);
    result.err = ::testing::internal::GetCapturedStderr();
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
}

TEST(GpuCount, PrintsEveryPlatformAndCountsTheAmdPlatformsGpusWhereverItIsListed) {
    FakeClRuntime runtime;
    runtime.platforms.push_back(FakePlatform{kAmd, {kGpu, kGpu}, CL_SUCCESS, "OpenCL 2.1 AMD"});
    runtime.platforms.push_back(
        FakePlatform{"Clover", {kGpu, kGpu, kGpu}, CL_SUCCESS, "OpenCL 1.1"});
    const Inventory inventory = run_getgpunum(runtime, -5);
    EXPECT_EQ(inventory.count, 2) << "the platform listed last decided the count";
    // Platforms are numbered from 1 in the listing, and every platform's GPUs are printed,
    // Clover's three included, though only the AMD platform's two are counted.
    EXPECT_EQ(inventory.err,
              "Number of Platforms on this Node: 2\n\n"
              "Platform Information on 1 Platform\n"
              "\tCL_PLATFORM_NAME = AMD Accelerated Parallel Processing\n"
              "\tCL_PLATFORM_VERSION = OpenCL 2.1 AMD\n"
              "\t2 GPU devices found\n"
              "Platform Information on 2 Platform\n"
              "\tCL_PLATFORM_NAME = Clover\n"
              "\tCL_PLATFORM_VERSION = OpenCL 1.1\n"
              "\t3 GPU devices found\n");
    EXPECT_EQ(inventory.out, "") << "standard output is the program's own";

    struct Case {
        const char* what;
        std::vector<FakePlatform> platforms;
        std::int32_t count;
    };
    // The AMD platform is found at any position. A CPU among its devices is not counted (2, not
    // 3). Only the first of two AMD platforms counts (1). GPUs on other platforms never count,
    // even when AMD has none.
    const Case cases[] = {
        {"AMD listed last", {{"Clover", {}}, {"rusticl", {kGpu}}, {kAmd, {kGpu, kCpu, kGpu}}}, 2},
        {"no AMD platform, GPUs elsewhere", {{"Intel", {kGpu}}, {"Clover", {kGpu}}}, 0},
        {"a longer name is not AMD's", {{std::string(kAmd) + " 2", {kGpu}}}, 0},
        {"two AMD platforms: the first", {{kAmd, {kGpu}}, {kAmd, {kGpu, kGpu, kGpu}}}, 1},
        {"AMD without GPUs", {{kAmd, {kCpu}}, {"Clover", {kGpu}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same runtime is reused by replacing its platform list wholesale.
        runtime.platforms = c.platforms;
        EXPECT_EQ(run_getgpunum(runtime, -5).count, c.count);
    }
}

TEST(GpuCount, PlatformQueryFailureCountsZero) {
    FakeClRuntime runtime;
    runtime.platforms.push_back(FakePlatform{kAmd, {kGpu}});
    runtime.platform_query_status = CL_OUT_OF_HOST_MEMORY;
    const Inventory inventory = run_getgpunum(runtime, 7);
    EXPECT_EQ(inventory.count, 0);
    // -6 is the standard value of CL_OUT_OF_HOST_MEMORY, and the seeded 7 is reset to 0.
    EXPECT_EQ(inventory.err, "Error:Failure in clGetPlatformIDs,error code=-6\n");
}

// One platform's driver failing its device query must not hide the GPUs of the others.
TEST(GpuCount, PlatformWhoseDeviceQueryFailsIsSkippedWithAWarning) {
    FakeClRuntime runtime;
    // The failing platform sits at position 0 but is named platform 1 in the warning, matching the
    // 1-based listing. -32 is CL_INVALID_PLATFORM.
    runtime.platforms.push_back(FakePlatform{"Broken", {kGpu}, CL_INVALID_PLATFORM});
    runtime.platforms.push_back(FakePlatform{kAmd, {kGpu, kGpu}});
    runtime.platforms.push_back(FakePlatform{"Listed after", {kGpu}});
    GlogCapture log;
    const Inventory inventory = run_getgpunum(runtime, 7);
    EXPECT_EQ(inventory.count, 2);
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre(
                    "W OpenCL platform 1 (Broken) skipped: clGetDeviceIDs failed with -32"));
    // The skipped platform still appears in the printed listing, as does the platform after the
    // AMD one.
    EXPECT_THAT(inventory.err, HasSubstr("\tCL_PLATFORM_NAME = Broken\n"));
    EXPECT_THAT(inventory.err, HasSubstr("\tCL_PLATFORM_NAME = AMD Accelerated Parallel "
                                         "Processing\n\tCL_PLATFORM_VERSION = OpenCL 2.0\n"
                                         "\t2 GPU devices found\n"));
    EXPECT_THAT(inventory.err, HasSubstr("\tCL_PLATFORM_NAME = Listed after\n"));
}

TEST(GpuCount, EnvironmentPlatformCountsItsDevicesOfAnyType) {
    FakeClRuntime runtime;
    runtime.platforms.push_back(FakePlatform{"Portable Computing Language", {kCpu}});
    runtime.platforms.push_back(FakePlatform{"Other", {kGpu, kGpu}});
    // With CL_DEVICE_TYPE_ALL, the named platform's single CPU counts as 1, while the other
    // platform's two GPUs are ignored.
    const PlatformChoice pocl{"Portable Computing Language", CL_DEVICE_TYPE_ALL, true};
    const Inventory chosen = run_getgpunum(runtime, 0, pocl);
    EXPECT_EQ(chosen.count, 1);
    EXPECT_THAT(chosen.err, HasSubstr("Using platform \"Portable Computing Language\""));

    const PlatformChoice missing{"Missing", CL_DEVICE_TYPE_ALL, true};
    // A name that matches no platform yields 0 and a message naming the missing platform,
    // replacing the seeded 3.
    const Inventory absent = run_getgpunum(runtime, 3, missing);
    EXPECT_EQ(absent.count, 0);
    EXPECT_THAT(absent.err, HasSubstr("No platform named \"Missing\""));
}

// Distinct images, so the loaded one is recognisable by its address.
const std::array<unsigned char, 4> kImageA{1, 2, 3, 4};
const std::array<unsigned char, 3> kImageB{5, 6, 7};
const std::array<unsigned char, 2> kImageC{8, 9};
// Three code objects keyed by target name, each pointing at its own image with its byte length.
const CodeObject kTable[] = {
    {"gfx1030", kImageA.data(), static_cast<std::uint32_t>(kImageA.size())},
    {"gfx90c", kImageB.data(), static_cast<std::uint32_t>(kImageB.size())},
    {"gfx906", kImageC.data(), static_cast<std::uint32_t>(kImageC.size())},
};

TEST(CodeObjectChoice, MatchesExactNamesAndBaseNamesOfFeatureSuffixes) {
    struct Case {
        const char* device_name;
        const unsigned char* expected;
    };
    // A device name matches an entry when it is equal to the entry's name or when the part before
    // its first colon is. So "gfx906:sramecc+:xnack-" finds gfx906, but "gfx1030x:xnack-" does not
    // find gfx1030. Prefixes, longer names and the empty name find nothing.
    const Case cases[] = {
        {"gfx1030", kImageA.data()},
        {"gfx90c", kImageB.data()},
        {"gfx90c:xnack-", kImageB.data()},
        {"gfx906:sramecc+:xnack-", kImageC.data()},
        {"gfx1036", nullptr},
        {"gfx103", nullptr},
        {"gfx10300", nullptr},
        {"gfx1030x:xnack-", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const CodeObject* found = find_code_object(kTable, c.device_name);
        EXPECT_EQ(found == nullptr ? nullptr : found->image, c.expected) << c.device_name;
    }
}

struct ProgramRun {
    cl_program program;
    std::string err;
};

ProgramRun run_create_program(FakeClRuntime& runtime, const char* device_name,
                              std::string_view source = "kernel void k() {}") {
    const ClApi api = runtime.api();
    ::testing::internal::CaptureStderr();
    // The first argument is passed as nullptr, and the code-object table and source travel
    // together in ProgramSources.
    cl_program program = CreateProgram(nullptr, FakeClRuntime::device_id(0, 0), device_name,
                                       ProgramSources{kTable, source}, api);
    return ProgramRun{program, ::testing::internal::GetCapturedStderr()};
}

TEST(ProgramCreation, LoadsTheMatchingCodeObjectAndBuildsItWithoutOptions) {
    FakeClRuntime runtime;
    const ProgramRun run = run_create_program(runtime, "gfx90c:xnack-");
    EXPECT_NE(run.program, nullptr);
    EXPECT_EQ(run.err, "");
    // runtime.calls records what the fake was asked. Exactly one image was passed: kImageB's
    // address with its length of 3.
    ASSERT_EQ(runtime.calls.binary_images.size(), 1u);
    EXPECT_EQ(runtime.calls.binary_images[0], kImageB.data());
    EXPECT_EQ(runtime.calls.binary_lengths[0], kImageB.size());
    EXPECT_TRUE(runtime.calls.sources.empty());
    EXPECT_THAT(runtime.calls.build_options, ::testing::ElementsAre("<none>"));
}

TEST(ProgramCreation, UnknownDeviceGetsTheProgramBuiltFromSource) {
    FakeClRuntime runtime;
    const ProgramRun run = run_create_program(runtime, "gfx1036");
    EXPECT_NE(run.program, nullptr);
    EXPECT_THAT(run.err, HasSubstr("No code object for device gfx1036"));
    EXPECT_TRUE(runtime.calls.binary_images.empty());
    EXPECT_THAT(runtime.calls.sources, ::testing::ElementsAre("kernel void k() {}"));
    // Without a code object, the source is compiled with the "-cl-std=CL2.0" option and a notice
    // is printed, but a program is still returned.
    EXPECT_THAT(runtime.calls.build_options, ::testing::ElementsAre("-cl-std=CL2.0"));
}

TEST(ProgramCreation, FailuresPrintTheirLinesAndYieldNoProgram) {
    {
        FakeClRuntime runtime;
        runtime.reject_binaries = true;
        const ProgramRun run = run_create_program(runtime, "gfx1030");
        EXPECT_EQ(run.program, nullptr);
        EXPECT_EQ(run.err, "Failed to create CL program. ");
        // When the binary is rejected, no build is attempted.
        EXPECT_TRUE(runtime.calls.build_options.empty());
    }
    {
        FakeClRuntime runtime;
        runtime.build_status = CL_BUILD_PROGRAM_FAILURE;
        runtime.build_log = "error: bad kernel";
        const ProgramRun run = run_create_program(runtime, "gfx906");
        EXPECT_EQ(run.program, nullptr);
        // -11 is CL_BUILD_PROGRAM_FAILURE. The build log follows a blank line, and the failed
        // program is released exactly once.
        EXPECT_EQ(run.err, "clBuild failed:-11\n\nerror: bad kernel\n");
        EXPECT_EQ(runtime.calls.releases, 1);
    }
    {
        FakeClRuntime runtime;
        // An unknown device with empty source has nothing to build from, so creation fails with
        // the same message as a rejected binary.
        const ProgramRun run = run_create_program(runtime, "gfx1036", "");
        EXPECT_EQ(run.program, nullptr);
        EXPECT_EQ(run.err, "Failed to create CL program. ");
    }
}

}  // namespace
}  // namespace tazmer::opencl
