#pragma once
// Runs a program as a child process for end-to-end tests: arguments and environment in,
// standard output, standard error and the exit status out.
//
//   auto result = tazmer::testing::run_process(program_path("tazmer_gpu_oremill_sim"),
//                                              {"--help"});
//   EXPECT_EQ(result.exit_status, 0);
//
// For a program that keeps running, start a ChildProcess, wait for a line on its
// standard error, send it a signal and collect the result.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazmer::testing {

struct ProcessOptions {
    // Variables set in (or, with std::nullopt, removed from) the child's environment,
    // which otherwise is a copy of the test's own.
    std::map<std::string, std::optional<std::string>> env;
};

struct ProcessResult {
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error
    int exit_status = -1;    // the exit status, or -1 when a signal ended the process
    int term_signal = 0;     // the signal that ended the process, or 0
    bool timed_out = false;  // true when the process was killed after the timeout
};

class ChildProcess {
  public:
    // Starts `program` with `args` (without argv[0]). Throws std::system_error on failure.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ProcessOptions& options = {});
    // Kills (SIGKILL) and reaps the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int signal_number);

    // Reads output until standard error contains `text`; false when the process closed
    // its output or `timeout` passed first. The output read stays in the final result.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);

    // Reads all output until the process exits; after `timeout` the process is killed
    // (SIGKILL) and the result says timed_out.
    ProcessResult wait(std::chrono::milliseconds timeout);

    // Output collected so far.
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }

  private:
    // Reads what is available on the pipes, waiting at most until `deadline`.
    // Returns false once both pipes are closed.
    bool pump(std::chrono::steady_clock::time_point deadline);
    void reap(bool block);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    ProcessResult result_;
};

// Starts `program` and waits for it to exit, killing it after `timeout`.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A program of the build: $TAZMER_BUILD_DIR/<name> (set by ctest for every test).
std::filesystem::path program_path(std::string_view name);

}  // namespace tazmer::testing
