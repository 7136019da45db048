#pragma once
// What the front end knows of each GPU's health, shared by GpuMiner and its workers.
// A GPU is down after kMaxFailedSearches failed searches in a row, or after one error its
// device keeps (on hardware only a new process clears those, so no reset is tried). A
// down GPU gets no more work; the Miner ends the process once every started GPU is down.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tazmer::gpumining {

enum class GpuState {
    kStarting,    // its engine is being created
    kNotStarted,  // its engine could not be created: never counted as down
    kPaused,      // no work to search: before the first job, after Pause or a finished range
    kMining,
    kDown,
};

const char* to_string(GpuState state);

// How a search ended, as the engine's search_end_reason tells it.
enum class SearchOutcome : std::int32_t {
    kUnknown = 0,
    kRangeEnd = 1,
    kStopped = 2,
    kFailed = 3,
    kDeviceLost = 4,
};

inline constexpr std::uint32_t kMaxFailedSearches = 3;

struct GpuStatus {
    std::int32_t gpu_index = 0;
    GpuState state = GpuState::kStarting;
    std::uint32_t failed_searches_in_a_row = 0;
    std::string down_reason{};  // empty unless down
};

class GpuHealth {
  public:
    explicit GpuHealth(std::vector<std::int32_t> gpu_indexes);

    // No effect on a down GPU: down is final.
    void set_state(std::size_t worker, GpuState state);
    // The GPU searched nonces: its failures are no longer in a row.
    void searched(std::size_t worker);
    // A search ended with an error. True when the GPU is down from now on; the ERROR
    // line "GPU K is down: REASON" is logged then, once.
    bool search_failed(std::size_t worker, SearchOutcome outcome, const std::string& error);

    bool is_down(std::size_t worker) const;
    // True once at least one GPU started and every GPU that started is down.
    bool every_gpu_down() const;
    // True when no engine could be created for any GPU.
    bool none_started() const;
    bool any_gpu_down() const;
    std::vector<GpuStatus> statuses() const;

  private:
    mutable std::mutex mutex_;
    std::vector<GpuStatus> gpus_;
};

struct HealthExit {
    int status;        // 3 when GPUs went down, 1 when none could be started
    std::string line;  // logged at ERROR before exiting
};

// Whether the GPUs' health calls for ending the process, and how. `exit_on_gpu_down`
// (--exit_on_gpu_down): one down GPU is enough.
std::optional<HealthExit> health_exit_reason(const GpuHealth& health, bool exit_on_gpu_down);

}  // namespace tazmer::gpumining
