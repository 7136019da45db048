// The built program as a child process: what a user sees on the terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace tazmer {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessOptions;
using testing::run_process;

// Each test asks for the binary through TAZMER_PROGRAM; when the variable is unset, the
// runtime_error fails the test before any process starts.
std::filesystem::path program() {
    const char* path = std::getenv("TAZMER_PROGRAM");
    if (path == nullptr) throw std::runtime_error("TAZMER_PROGRAM is not set");
    return path;
}

// This is the smallest argument list the parser accepts (the "no options" case shows both are
// required). Other tests append their own options after it.
const std::vector<std::string> kRequired = {"--pool", "127.0.0.1:1", "--address", "addr"};

std::vector<std::string> required_and(std::vector<std::string> extra) {
    auto args = kRequired;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Argument errors must exit with 2 and leave standard output empty, while --help and -V exit with
// 0 and leave standard error empty.
TEST(Program, ExitStatusesAndStreamsOfShortRuns) {
    const struct {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out;  // part of standard output ("" means empty)
        std::string err;  // part of standard error ("" means empty)
    } cases[] = {
        {"no options", {}, 2, "", "--pool and --address are required"},
        {"verbosity 256", required_and({"--verbosity", "256"}), 2, "", "--verbosity"},
        {"tls with a value", required_and({"--tls", "true"}), 2, "", "true"},
        {"hyphenated name", required_and({"--worker-name", "x"}), 2, "", "--worker-name"},
        {"threads not a number", required_and({"--threads", "x"}), 2, "", "--threads"},
        {"not UTF-8", required_and({"--worker_name", "\xC3\x28"}), 2, "", "not valid UTF-8"},
        {"malformed backup pool", required_and({"--backup_pool", "pool.example"}), 2, "",
         "--backup_pool: \"pool.example\" is not a pool address"},
        {"unreadable CA file", required_and({"--tls_ca", "/nonexistent/ca.pem"}), 2, "",
         "--tls_ca: cannot read"},
        {"help", {"--help"}, 0, "--worker_name WORKER_NAME", ""},
        {"version", {"-V"}, 0, "tazmer_oremill " TAZMER_PROJECT_VERSION "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run_process(program(), c.args);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, c.status);
        // An empty expectation demands an empty stream, not just one that lacks some text.
        if (c.out.empty())
            EXPECT_EQ(result.out, "");
        else
            EXPECT_THAT(result.out, HasSubstr(c.out));
        if (c.err.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_THAT(result.err, HasSubstr(c.err));
    }
}

TEST(Program, LogsTheParsedCommandLineInTheLogLayout) {
    // Help shows the CPU count as the default of --threads; the logged record uses it too.
    const auto help = run_process(program(), {"--help"});
    // The default thread count is read from the help text, so the expected log record matches on
    // any machine's CPU count.
    std::smatch threads;
    ASSERT_TRUE(
        std::regex_search(help.out, threads, std::regex(R"(deprecated \[default: (\d+)\])")));

    // Verbosity 1 turns on the debug record. The quotes in the worker name check that the record
    // escapes them as \".
    ChildProcess child(program(), required_and({"--verbosity", "1", "--worker_name", "rig \"7\""}));
    // The record ends with "}" and a newline, so waiting for that text means the whole Cli line is
    // on standard error.
    ASSERT_TRUE(child.wait_for_stderr("}\n", 10s)) << child.err();
    // The pattern needs the leading space, a millisecond timestamp, DEBUG and the target, followed
    // by every field in order. Unset options appear as None and empty lists as [].
    const std::regex line(
        R"((^|\n) \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} DEBUG tazmer_oremill > cli: )"
        R"(Cli \{ pool: "127\.0\.0\.1:1", address: "addr", worker_name: "rig \\"7\\"", )"
        R"(threads_count: )" +
        threads[1].str() +
        R"(, batch_size: 573440000, verbosity: 1, tls: false, exit_on_gpu_down: false, )"
        R"(backup_pools: \[\], work_timeout: 600, tls_verify: false, tls_ca: None, )"
        R"(tls_fingerprint: None, devices: \[\], list_devices: false, benchmark: 0 \}
)");
    EXPECT_TRUE(std::regex_search(child.err(), line)) << child.err();
}

// The level comes from --verbosity alone; SPDLOG_LEVEL in the environment is replaced.
TEST(Program, VerbosityAloneDecidesWhetherTheCliLineIsLogged) {
    // Each case sets SPDLOG_LEVEL against the expected outcome: "off" where the line must appear,
    // "trace" or "debug" where it must not. A program that obeyed the variable would therefore
    // fail.
    const struct {
        std::vector<std::string> extra;
        std::string user_filter;
        bool logged;
    } cases[] = {
        {{"--verbosity", "1"}, "off", true},
        {{"--verbosity", "2"}, "error", true},
        {{"--verbosity", "3"}, "info", true},
        {{"--verbosity", "4"}, "off", true},
        {{}, "trace", false},
        {{"--verbosity", "0"}, "debug", false},
        {{"--verbosity", "5"}, "trace", false},
        {{"--verbosity", "255"}, "trace", false},
    };
    // All run side by side; the quiet ones get as long as the chatty ones needed, and more.
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& c : cases) {
        ProcessOptions options;
        options.env["SPDLOG_LEVEL"] = c.user_filter;
        children.push_back(
            std::make_unique<ChildProcess>(program(), required_and(c.extra), options));
    }
    // Only the children expected to log are waited for here, each for up to 10 s. Meanwhile the
    // quiet ones keep running in parallel.
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (cases[i].logged) {
            EXPECT_TRUE(children[i]->wait_for_stderr(" DEBUG tazmer_oremill > cli: ", 10s))
                << "case " << i << ": " << children[i]->err();
        }
    }
    // The extra second gives any quiet child that would wrongly log time to do so.
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (cases[i].logged) continue;
        // A zero wait only polls. timed_out shows the child is still running, so it did not exit
        // on its own, and its standard error so far must not contain "cli: ".
        const auto result = children[i]->wait(0ms);
        EXPECT_TRUE(result.timed_out) << "case " << i << " ended early: " << result.err;
        EXPECT_THAT(result.err, Not(HasSubstr("cli: "))) << "case " << i;
    }
}

TEST(Program, ThreadCreationFailureEndsWithStatus1) {
    // A 64 GiB stack limit becomes the default stack of every new thread; the kernel
    // refuses such a mapping unless it overcommits without limit.
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 0;
    // The test is skipped when the mode cannot be read, when the mode is 1 (always overcommit, so
    // the mapping would succeed), or when prlimit is missing.
    if (!(overcommit >> mode) || mode == 1 || !std::filesystem::exists("/usr/bin/prlimit")) {
        GTEST_SKIP() << "needs prlimit and a kernel that refuses huge mappings";
    }
    // 68719476736 is 64 × 2^30 bytes. prlimit runs the program path given after its own option,
    // followed by the program's arguments.
    std::vector<std::string> args = {"--stack=68719476736", program().string()};
    args.insert(args.end(), kRequired.begin(), kRequired.end());
    const auto result = run_process("/usr/bin/prlimit", args, {}, 20s);
    EXPECT_FALSE(result.timed_out);
    // Status 1 with an "Error: " prefix marks a failure at run time, apart from the status 2 of
    // argument errors.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, ::testing::StartsWith("Error: "));
}

}  // namespace
}  // namespace tazmer
