#pragma once
// The life of a search, the same in every engine. A search thread runs the engine's launch
// loop, which asks next_launch() for each launch: the job, first nonce and nonce count are
// fixed when a launch is queued, so a new search can replace a running one without a
// device-wide wait (the replaced search's queued launches finish under its own number).
// Whatever the loop does, the thread's last acts are the end-of-search marker and
// complete(), and why the search ended is recorded for search_end_reason. An engine only
// supplies the launch loop.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "blake3/blake3.h"
#include "common/calculator_state_machine.hpp"
#include "common/completed_job.hpp"
#include "common/results_queue.hpp"

namespace tazmer::engine {

// An error the device keeps until the process ends (a lost device, a faulted context).
// Retrying on it is pointless.
class StickyDeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Launches that may fail in a row before a search gives up: a transient refusal is
// retried, a persistent one ends the search with an error instead of spinning.
inline constexpr int kMaxFailedLaunchesInARow = 3;

// The whole message is one BLAKE3 chunk: 1024 bytes minus the 8-byte nonce.
inline constexpr std::uint32_t kChunkBytes = 1024;
inline constexpr std::uint32_t kMaxTailBytes = kChunkBytes - 8;
inline constexpr std::uint32_t kTargetBytes = 32;

// One job as every launch of it reads it.
struct SearchJob {
    // The header tail from offset 0, zero-filled to 1024 bytes: the kernels read the last
    // block whole, and the zeros are its padding.
    std::array<std::uint8_t, kChunkBytes> chunk{};
    std::uint32_t tail_len = 0;
    std::array<std::uint8_t, kTargetBytes> target{};
};

// One launch as the search thread is to queue it.
struct LaunchSlice {
    std::uint64_t search = 0;
    std::shared_ptr<const SearchJob> job;
    std::uint64_t first = 0;  // first nonce
    std::uint64_t count = 0;  // nonces inside the search's range; the launch may cover more
};

// One launch's first nonce after `first`, or false when the launch reached the top of
// the nonce space: a range never wraps to small nonces.
inline bool advance_nonce(std::uint64_t& first, std::uint64_t coverage) {
    if (coverage > UINT64_MAX - first) return false;
    first += coverage;
    return true;
}

// The record of one collected launch: its hits inside the slice (a launch covers whole
// threads, so the last one of a range may hash past its end, and past 2^64 the kernel's
// nonces wrap), and the hits its store could not hold.
CompletedJob launch_record(const LaunchSlice& slice, const std::uint64_t* store,
                           std::uint32_t found, std::uint32_t store_capacity);

// Hits one launch's store must hold so that a launch of `coverage` nonces overflows it
// only by a rare chance at this target: four times the expected count, plus 1024.
std::uint32_t hit_store_capacity(std::uint64_t coverage,
                                 const std::array<std::uint8_t, kTargetBytes>& target);
inline constexpr std::uint32_t kMinHitStore = 1024;
inline constexpr std::uint32_t kMaxHitStore = 1u << 20;

class SearchLifecycle {
  public:
    using STATUS = CalculatorStateMachine::STATUS;

    // `device_label` names the device in log lines, as "cuda device 0".
    explicit SearchLifecycle(std::string device_label);
    // A search still running is stopped: its thread must not outlive the engine.
    ~SearchLifecycle();
    SearchLifecycle(const SearchLifecycle&) = delete;
    SearchLifecycle& operator=(const SearchLifecycle&) = delete;

    // Stages the job of the next search. A refused job leaves none staged and throws.
    void stage(const std::uint8_t* data, std::uint32_t data_len, const std::uint8_t* target);

    // Starts a search of [start_nonce, end_nonce) with the staged job and returns its
    // number. A search thread that still takes launches switches to it; otherwise, once
    // the previous thread has completed, `launch_loop` runs on a new detached thread.
    // Without a staged job, or when the thread cannot start, the search ends at once as
    // failed (running search stopped, marker, reason) and the error propagates.
    std::uint64_t begin(std::uint64_t start_nonce, std::uint64_t end_nonce,
                        std::function<void()> launch_loop);

    // For the launch loop: the next launch of at most `coverage` nonces, from the newest
    // search; nothing once stopped or when the range is searched. After nothing, the
    // loop collects what it has queued and returns.
    std::optional<LaunchSlice> next_launch(std::uint64_t coverage);
    // True until stop() is asked for: a loop waiting on something else checks it.
    bool running() const { return state_machine.is(STATUS::RUNNING); }
    void push(CompletedJob&& job) { results.push(std::move(job)); }
    CompletedJob fetch() { return results.fetch(); }
    // Ends the search: no more launches; what is queued is collected. Returns once the
    // search thread has completed (its marker is then queued).
    void stop();

    // Why the last search ended, with the error's text for a failure. Final once its
    // marker has been fetched.
    tazmer_search_end last_end(std::string* message = nullptr) const;

  private:
    struct Assignment {
        std::uint64_t search = 0;
        std::shared_ptr<const SearchJob> job;
        std::uint64_t next = 0;
        std::uint64_t end = 0;
        bool done = false;
    };

    void run(const std::function<void()>& launch_loop) noexcept;
    // Records the end, pushes the marker and completes: the search's last acts.
    void end(std::uint64_t search, tazmer_search_end reason, std::string message) noexcept;

    const std::string device_label;
    ResultsQueue results;
    CalculatorStateMachine state_machine;
    mutable std::mutex mutex;
    // Guarded by mutex.
    std::shared_ptr<const SearchJob> staged;
    std::string staging_error = "no job has been uploaded";
    std::uint64_t last_search = 0;
    Assignment current;
    std::optional<Assignment> pending;
    bool accepting = false;  // a search thread exists and still takes launches
    tazmer_search_end end_reason = TAZMER_SEARCH_NOT_ENDED;
    std::string end_message;
};

}  // namespace tazmer::engine
