#pragma once
// What the front end knows of each GPU's health, shared by GpuMiner, its workers and
// whoever checks their results. A GPU is down after kMaxFailedSearches failed searches in
// a row, after one error its device keeps (on hardware only a new process clears those,
// so no reset is tried), after kMaxFailedResults results in a row that fail the CPU check,
// or when no launch finished for longer than the stall rule allows while it had work. A
// down GPU gets no more work; the Miner ends the process once every started GPU is down.
// A GPU over the temperature limit is too hot: it gets no work either, but it is no fault
// and never counts as down.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blake3/blake3.h"
#include "gpumining/stall_rule.hpp"

namespace tazmer::gpumining {

enum class GpuState {
    kStarting,    // its engine is being created
    kNotStarted,  // its engine could not be created: never counted as down
    kPaused,      // no work to search: before the first job, after Pause or a finished range
    kMining,
    kDown,
    kTooHot,  // at or over the temperature limit: no work until it cools
};

const char* to_string(GpuState state);

inline constexpr std::uint32_t kMaxFailedSearches = 3;
inline constexpr std::uint32_t kMaxFailedResults = 10;

struct GpuStatus {
    std::int32_t gpu_index = 0;
    GpuState state = GpuState::kStarting;
    std::uint32_t failed_searches_in_a_row = 0;
    std::uint32_t failed_results_in_a_row = 0;
    std::uint64_t hits_lost = 0;  // found by its launches, not held by their result store
    std::string down_reason{};    // empty unless down
    bool too_hot = false;         // held in kTooHot whatever its worker reports
};

class GpuHealth {
  public:
    using Clock = std::chrono::steady_clock;

    explicit GpuHealth(std::vector<std::int32_t> gpu_indexes, StallRule stall_rule = {});

    // No effect on a down GPU: down is final. Entering kMining restarts its stall clock.
    void set_state(std::size_t worker, GpuState state, Clock::time_point now = Clock::now());
    // Too hot: kTooHot until cleared, then kPaused until its worker mines again. No effect
    // on a down GPU or one that never started.
    void set_too_hot(std::size_t worker, bool too_hot);
    // The GPU searched nonces: its failures are no longer in a row.
    void searched(std::size_t worker);
    // A search ended with an error. True when the GPU is down from now on; the ERROR
    // line "GPU K is down: REASON" is logged then, once.
    bool search_failed(std::size_t worker, tazmer_search_end outcome, const std::string& error);
    // One result of the GPU went through the CPU check. True when the GPU is down from now
    // on (kMaxFailedResults failures in a row).
    bool result_checked(std::size_t worker, bool passed);
    void hits_lost(std::size_t worker, std::uint64_t count);

    // The stall clock: it runs for a GPU in state kMining while work is given, from the
    // later of the last finished launch, the work being given and the GPU starting to mine.
    void work_given(Clock::time_point now);
    void work_withdrawn();
    // A launch of the GPU finished; `expected_launch` is the engine's estimate of one
    // launch's duration (0: none yet).
    void launch_finished(std::size_t worker, Clock::time_point now,
                         std::chrono::microseconds expected_launch);
    // Takes down every GPU whose clock ran past the stall rule's allowance, with the ERROR
    // line "GPU K is down: no launch finished for N s". Called from outside the workers,
    // which a hung launch may hold for good.
    void check_stalls(Clock::time_point now);

    bool is_down(std::size_t worker) const;
    // True once at least one GPU started and every GPU that started is down.
    bool every_gpu_down() const;
    // True when no engine could be created for any GPU.
    bool none_started() const;
    bool any_gpu_down() const;
    std::vector<GpuStatus> statuses() const;

  private:
    struct StallClock {
        bool launched = false;  // a launch finished in this process
        std::chrono::microseconds expected_launch{0};
        Clock::time_point since{};
    };

    // Under mutex_; returns the line to log once the lock is released.
    std::string take_down(std::size_t worker, std::string reason);
    static void log_down(const std::string& line);

    mutable std::mutex mutex_;
    std::vector<GpuStatus> gpus_;
    std::vector<StallClock> clocks_;
    const StallRule stall_rule_;
    bool work_given_ = false;
};

struct HealthExit {
    int status;        // 3 when GPUs went down, 1 when none could be started
    std::string line;  // logged at ERROR before exiting
};

// Whether the GPUs' health calls for ending the process, and how. `exit_on_gpu_down`
// (--exit_on_gpu_down): one down GPU is enough.
std::optional<HealthExit> health_exit_reason(const GpuHealth& health, bool exit_on_gpu_down);

}  // namespace tazmer::gpumining
