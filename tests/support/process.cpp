/*
 * Runs helper programs as child processes for tests. posix_spawn starts the program with stdin on
 * /dev/null and with stdout and stderr on pipes, and ChildProcess collects both streams into its
 * result while the caller waits for some text, a deadline or the exit. pump() is the only reader
 * and serves both wait_for_stderr and wait. reap() records the exit status once, and the
 * destructor kills and reaps a child not yet reaped. run_process combines spawning and waiting for
 * the common case.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace tazmer::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Starts from this process's environment and drops every variable named in options.env. It then
// adds back those names that have a value, so an entry without a value removes the variable from
// the child.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (options.env.find(std::string(name)) == options.env.end()) env.emplace_back(text);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// Owns the posix_spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const ProcessOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of any spawned program; the dup2 actions below still give
    // the child its own copies on descriptors 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw_errno(error, "pipe2");
    }

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
    // The child starts with default signal dispositions and nothing blocked, whatever
    // the test runner did with its own.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string program_text = program.string();
    std::vector<std::string> argv_text{program_text};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(options);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The parent closes its write ends right after spawning, so its reads see end of file once
    // every holder of the child's copies has closed them.
    const int rc = ::posix_spawn(&pid_, program_text.c_str(), &setup.actions, &setup.attributes,
                                 argv.data(), envp.data());
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw_errno(rc, "posix_spawn");
    }
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    // A child not yet reaped is killed and waited for, so it is not left as a zombie.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::send_signal(int signal_number) {
    // After reaping, the pid may belong to another process, so no signal is sent.
    if (!reaped_ && ::kill(pid_, signal_number) != 0) throw_errno(errno, "kill");
}

bool ChildProcess::pump(Clock::time_point deadline) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
    // When both pipes are closed there is nothing left to read.
    if (count == 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past gives a timeout of 0, so poll only checks readiness.
    const int rc = ::poll(fds, count, static_cast<int>(std::max<long long>(0, left.count())));
    // An interrupted poll is not an error: rc stays negative, nothing is read and the caller
    // loops.
    if (rc < 0 && errno != EINTR) throw_errno(errno, "poll");
    for (nfds_t i = 0; rc > 0 && i < count; ++i) {
        // Hang-up and error count as readable, so the read below can see end of file and close the
        // descriptor.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& sink = fds[i].fd == out_fd_ ? result_.out : result_.err;
        // Reads at most 4096 bytes per stream per call; callers loop.
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }
    // True while either stream can still produce output.
    return out_fd_ >= 0 || err_fd_ >= 0;
}

void ChildProcess::reap(bool block) {
    if (reaped_) return;
    int status = 0;
    pid_t rc;
    do {
        // Retries when interrupted. With WNOHANG, a child still running yields 0, which leaves
        // reaped_ false.
        rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc != pid_) return;
    reaped_ = true;
    if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
}

bool ChildProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Returns as soon as the text has been collected. Otherwise it reads until the deadline or
    // until both pipes close, then checks once more with what arrived.
    while (result_.err.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !pump(deadline)) {
            return result_.err.find(text) != std::string::npos;
        }
    }
    return true;
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    bool killed = false;
    // The first deadline kills the child and grants 5 more seconds to read its remaining output; a
    // second expiry ends the reading.
    const auto kill_once = [&] {
        if (killed) return;
        killed = true;
        result_.timed_out = true;
        ::kill(pid_, SIGKILL);
        // Whatever the process wrote before it died is still worth reading.
        deadline = Clock::now() + std::chrono::seconds(5);
    };
    while (pump(deadline)) {
        if (Clock::now() >= deadline) {
            if (killed) break;
            kill_once();
        }
    }
    // Output is closed; the process may still run (it closed its own descriptors).
    while (!reaped_) {
        reap(false);
        if (reaped_) break;
        if (Clock::now() >= deadline) kill_once();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result_;
}

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options,
                          std::chrono::milliseconds timeout) {
    ChildProcess child(program, args, options);
    // wait() reaps the child, so its destructor only closes descriptors.
    return child.wait(timeout);
}

std::filesystem::path program_path(std::string_view name) {
    const char* build_dir = std::getenv("TAZMER_BUILD_DIR");
    // Helper programs are looked up only under TAZMER_BUILD_DIR.
    if (build_dir == nullptr) throw std::runtime_error("TAZMER_BUILD_DIR is not set");
    return std::filesystem::path(build_dir) / name;
}

}  // namespace tazmer::testing
