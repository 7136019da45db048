#pragma once
// The life of one search, the same in every engine: wait for the previous search, empty
// the results queue, run the engine's preparation, then its launch loop on a detached
// thread. Whatever the loop does, the thread's last acts are the end-of-search marker and
// complete(), and why the search ended is recorded for search_end_reason. An engine only
// supplies the preparation and the launch loop.

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/calculator_state_machine.hpp"
#include "common/completed_job.hpp"
#include "common/results_queue.hpp"

namespace tazmer::engine {

// Why a search ended; the values are those search_end_reason returns.
enum class SearchEnd : std::int32_t {
    kNone = 0,        // no search has ended since the last start
    kRangeEnd = 1,    // the whole range was searched
    kStopped = 2,     // stop() ended it
    kFailed = 3,      // an error ended it
    kDeviceLost = 4,  // an error the device keeps: every later call fails too
};

// An error the device keeps until the process ends (a lost device, a faulted context).
// Retrying on it is pointless.
class StickyDeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Launches that may fail in a row before a search gives up: a transient refusal is
// retried, a persistent one ends the search with an error instead of spinning.
inline constexpr int kMaxFailedLaunchesInARow = 3;

// One launch's first nonce after `first`, or false when the launch reached the top of
// the nonce space: a range never wraps to small nonces.
inline bool advance_nonce(std::uint64_t& first, std::uint64_t coverage) {
    if (coverage > UINT64_MAX - first) return false;
    first += coverage;
    return true;
}

class SearchLifecycle {
  public:
    using STATUS = CalculatorStateMachine::STATUS;

    // `device_label` names the device in log lines, as "cuda device 0".
    explicit SearchLifecycle(std::string device_label);
    // A search still running is stopped: its thread must not outlive the engine.
    ~SearchLifecycle();
    SearchLifecycle(const SearchLifecycle&) = delete;
    SearchLifecycle& operator=(const SearchLifecycle&) = delete;

    // Waits until no search runs, empties the queue and runs `prepare` here; then runs
    // `launch_loop` on a detached thread. If `prepare` or the thread start throws, the
    // search ends at once as failed (marker, complete) and the error propagates.
    void begin(const std::function<void()>& prepare, std::function<void()> launch_loop);

    // Polled by the launch loop before every launch.
    bool running() const { return state_machine.is(STATUS::RUNNING); }
    void push(CompletedJob&& job) { results.push(std::move(job)); }
    bool fetch(std::vector<std::uint64_t>& nonces, std::uint64_t& hash_count) {
        return results.fetch(nonces, hash_count);
    }
    void stop() { state_machine.stop(); }

    // Why the last search ended, with the error's text for a failure. Final once its
    // marker has been fetched.
    SearchEnd last_end(std::string* message = nullptr) const;

  private:
    void run(const std::function<void()>& launch_loop) noexcept;
    // Records the end, pushes the marker and completes: the search's last acts.
    void end(SearchEnd reason, std::string message) noexcept;

    const std::string device_label;
    ResultsQueue results;
    CalculatorStateMachine state_machine;
    mutable std::mutex end_mutex;
    SearchEnd end_reason = SearchEnd::kNone;
    std::string end_message;
};

}  // namespace tazmer::engine
