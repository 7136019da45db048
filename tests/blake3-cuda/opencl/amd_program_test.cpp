// The AMD program end to end on PoCL (no GPU), with the platform list chosen by the test
// (OCL_ICD_VENDORS): without the environment overrides it finds no GPU and says why; with
// them it mines shares that the local test pool verifies, also when another platform is
// listed after PoCL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace tazmer::opencl {
namespace {

using namespace std::chrono_literals;
using tazmer::testing::ChildProcess;
using tazmer::testing::ProcessOptions;
using tazmer::testing::program_path;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAddress[] = "test-reward-address";

// The pool announces its port on standard output; the shell sends that to standard error,
// where the child-process helper can wait for it.
class TestPool {
  public:
    explicit TestPool(const std::string& summary_path)
        : process_("/bin/sh",
                   {"-c", "exec \"$0\" \"$@\" 1>&2", program_path("tazmer_testpool").string(),
                    "--port", "0", "--json-summary", summary_path}) {
        if (!process_.wait_for_stderr("\n", 10s)) {
            return;
        }
        std::smatch match;
        const std::string& err = process_.err();
        if (std::regex_search(err, match, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
            address_ = match[1];
        }
    }

    const std::string& address() const { return address_; }
    ChildProcess& process() { return process_; }

  private:
    ChildProcess process_;
    std::string address_;
};

std::string summary_path(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string(name) + "-" + std::to_string(::getpid()) + ".json"))
        .string();
}

std::uint64_t json_count(const std::string& json, const std::string& key) {
    std::smatch match;
    const std::regex pattern("\"" + key + "\"\\s*:\\s*([0-9]+)");
    if (!std::regex_search(json, match, pattern)) {
        ADD_FAILURE() << "no \"" << key << "\" in " << json;
        return 0;
    }
    return std::stoull(match[1]);
}

TEST(AmdProgram, WithoutAnAmdPlatformFindsNoGpuAndSaysWhy) {
    const std::string summary = summary_path("amd-no-gpu");
    TestPool pool(summary);
    ASSERT_FALSE(pool.address().empty()) << pool.process().err();

    ProcessOptions options;
    options.env["TAZMER_OPENCL_PLATFORM"] = std::nullopt;
    options.env["TAZMER_OPENCL_GROUPS"] = std::nullopt;
    ChildProcess miner(program_path("tazmer_gpu_oremill_amd"),
                       {"--pool", pool.address(), "--address", kAddress}, options);
    EXPECT_TRUE(miner.wait_for_stderr("No available opencl capable gpus. ", 20s)) << miner.err();
    miner.send_signal(SIGTERM);
    const auto result = miner.wait(20s);
    EXPECT_THAT(result.err, HasSubstr("Number of Platforms on this Node: 1\n\n"));
    EXPECT_THAT(result.err, HasSubstr("\tCL_PLATFORM_NAME = Portable Computing Language\n"));
    EXPECT_THAT(result.err, HasSubstr("\t0 GPU devices found\n"));
    EXPECT_THAT(result.err, HasSubstr("No platform named \"AMD Accelerated Parallel Processing\""));
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("Device Name:")));
    std::remove(summary.c_str());
}

TEST(AmdProgram, MinesSharesOnPoclThatThePoolAccepts) {
    const std::string summary = summary_path("amd-pocl");
    TestPool pool(summary);
    ASSERT_FALSE(pool.address().empty()) << pool.process().err();

    // PoCL first and Mesa's Clover (no devices) after it, when the machine has Mesa's
    // OpenCL: the count must come from the chosen platform, not the one listed last.
    const char* pocl_then_other = std::getenv("TAZMER_ICD_POCL_THEN_OTHER");
    const bool two_platforms = pocl_then_other != nullptr && *pocl_then_other != '\0';
    ProcessOptions options;
    options.env["TAZMER_OPENCL_PLATFORM"] = "Portable Computing Language";
    // Launches sized by the engine, as a user runs it.
    options.env["TAZMER_OPENCL_GROUPS"] = std::nullopt;
    if (two_platforms) options.env["OCL_ICD_VENDORS"] = pocl_then_other;
    // Where glog would put log files, were it to write any.
    const std::filesystem::path glog_dir = summary + ".glog";
    std::filesystem::remove_all(glog_dir);
    std::filesystem::create_directories(glog_dir);
    options.env["GLOG_log_dir"] = glog_dir.string();
    ChildProcess miner(program_path("tazmer_gpu_oremill_amd"),
                       {"--pool", pool.address(), "--address", kAddress, "--worker_name", "e2e"},
                       options);
    EXPECT_TRUE(pool.process().wait_for_stderr(" valid\n", 60s))
        << "pool:\n"
        << pool.process().err() << "\nminer:\n"
        << miner.err() << miner.out();

    miner.send_signal(SIGTERM);
    const auto mined = miner.wait(20s);
    EXPECT_EQ(mined.exit_status, 0) << mined.err;
    EXPECT_THAT(mined.err, HasSubstr("Using platform \"Portable Computing Language\""));
    // The engine's glog lines, in glog's layout, on standard error only.
    EXPECT_TRUE(std::regex_search(
        mined.err,
        std::regex(
            R"((^|\n)I[0-9]{8} [0-9:.]+ +[0-9]+ engine_exports.cpp:[0-9]+\] available  gpus. 1\n)")))
        << mined.err;
    EXPECT_THAT(mined.err, Not(HasSubstr("Logging before InitGoogleLogging")));
    EXPECT_TRUE(std::filesystem::is_empty(glog_dir));
    if (two_platforms) {
        EXPECT_THAT(mined.err, HasSubstr("Number of Platforms on this Node: 2\n\n"
                                         "Platform Information on 1 Platform\n"
                                         "\tCL_PLATFORM_NAME = Portable Computing Language\n"));
        EXPECT_THAT(mined.err, HasSubstr("Platform Information on 2 Platform\n"
                                         "\tCL_PLATFORM_NAME = Clover\n"));
    } else {
        std::cerr << "mesa-opencl-icd is not installed: mined with PoCL as the only platform\n";
    }
    EXPECT_THAT(mined.err, HasSubstr("Device Name: "));
    EXPECT_THAT(mined.err, HasSubstr("prepare data done\n"));
    EXPECT_EQ(mined.out, "") << "the engine's lines belong on standard error";

    pool.process().send_signal(SIGINT);
    const auto pooled = pool.process().wait(10s);
    std::ifstream file(summary);
    std::stringstream json;
    json << file.rdbuf();
    ASSERT_FALSE(json.str().empty()) << pooled.err;
    EXPECT_GE(json_count(json.str(), "valid"), 1u);
    EXPECT_EQ(json_count(json.str(), "invalid"), 0u);
    EXPECT_EQ(json_count(json.str(), "duplicate"), 0u);
    EXPECT_EQ(json_count(json.str(), "unknown_work"), 0u);
    std::remove(summary.c_str());
}

// The listing goes through the same front end: one line per GPU on standard output, the
// platform inventory on standard error. On PoCL the kernel is always built from source,
// which the line says.
TEST(AmdProgram, ListsItsDevicesOnStandardOutputAndThePlatformsOnStandardError) {
    ProcessOptions options;
    options.env["TAZMER_OPENCL_PLATFORM"] = "Portable Computing Language";
    ChildProcess listing(program_path("tazmer_gpu_oremill_amd"), {"--list_devices"}, options);
    const auto listed = listing.wait(30s);
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_TRUE(std::regex_match(
        listed.out, std::regex("GPU 0: [^\n]+, [^\n]+, [0-9]+\\.[0-9] GiB, source build\n")))
        << listed.out;
    EXPECT_THAT(listed.err, HasSubstr("\tCL_PLATFORM_NAME = Portable Computing Language\n"));

    options.env["TAZMER_OPENCL_PLATFORM"] = std::nullopt;  // no AMD platform here
    ChildProcess none(program_path("tazmer_gpu_oremill_amd"), {"--list_devices"}, options);
    const auto empty = none.wait(30s);
    EXPECT_EQ(empty.exit_status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_THAT(empty.err, HasSubstr("No GPU found"));
}

}  // namespace
}  // namespace tazmer::opencl
