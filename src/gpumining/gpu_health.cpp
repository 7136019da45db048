#include "gpumining/gpu_health.hpp"

#include <algorithm>

#include "logging/logging.hpp"

namespace tazmer::gpumining {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kGpuMiningTarget);
    return logger;
}

bool started(const GpuStatus& gpu) {
    return gpu.state != GpuState::kStarting && gpu.state != GpuState::kNotStarted;
}

}  // namespace

const char* to_string(GpuState state) {
    switch (state) {
        case GpuState::kStarting:
            return "starting";
        case GpuState::kNotStarted:
            return "not started";
        case GpuState::kPaused:
            return "paused";
        case GpuState::kMining:
            return "mining";
        case GpuState::kDown:
            return "down";
    }
    return "unknown";
}

GpuHealth::GpuHealth(std::vector<std::int32_t> gpu_indexes) {
    gpus_.reserve(gpu_indexes.size());
    for (std::int32_t index : gpu_indexes) gpus_.push_back(GpuStatus{index});
}

void GpuHealth::set_state(std::size_t worker, GpuState state) {
    std::lock_guard lock(mutex_);
    GpuStatus& gpu = gpus_.at(worker);
    if (gpu.state != GpuState::kDown) gpu.state = state;
}

void GpuHealth::searched(std::size_t worker) {
    std::lock_guard lock(mutex_);
    gpus_.at(worker).failed_searches_in_a_row = 0;
}

bool GpuHealth::search_failed(std::size_t worker, SearchOutcome outcome, const std::string& error) {
    std::string reason;
    std::int32_t gpu_index = 0;
    {
        std::lock_guard lock(mutex_);
        GpuStatus& gpu = gpus_.at(worker);
        if (gpu.state == GpuState::kDown) return true;
        ++gpu.failed_searches_in_a_row;
        if (outcome == SearchOutcome::kDeviceLost) {
            reason = "the device reported an error it keeps until the process ends: " + error;
        } else if (gpu.failed_searches_in_a_row >= kMaxFailedSearches) {
            reason = std::to_string(gpu.failed_searches_in_a_row) +
                     " searches failed in a row, the last with: " + error;
        } else {
            return false;
        }
        gpu.state = GpuState::kDown;
        gpu.down_reason = reason;
        gpu_index = gpu.gpu_index;
    }
    log().error("GPU {} is down: {}", gpu_index, reason);
    return true;
}

bool GpuHealth::is_down(std::size_t worker) const {
    std::lock_guard lock(mutex_);
    return gpus_.at(worker).state == GpuState::kDown;
}

bool GpuHealth::every_gpu_down() const {
    std::lock_guard lock(mutex_);
    // A GPU still starting may yet mine; one that never started does not count.
    const bool any_started =
        std::any_of(gpus_.begin(), gpus_.end(), [](const GpuStatus& g) { return started(g); });
    return any_started && std::all_of(gpus_.begin(), gpus_.end(), [](const GpuStatus& g) {
               return g.state == GpuState::kDown || g.state == GpuState::kNotStarted;
           });
}

bool GpuHealth::none_started() const {
    std::lock_guard lock(mutex_);
    return !gpus_.empty() && std::all_of(gpus_.begin(), gpus_.end(), [](const GpuStatus& g) {
        return g.state == GpuState::kNotStarted;
    });
}

bool GpuHealth::any_gpu_down() const {
    std::lock_guard lock(mutex_);
    return std::any_of(gpus_.begin(), gpus_.end(),
                       [](const GpuStatus& g) { return g.state == GpuState::kDown; });
}

std::vector<GpuStatus> GpuHealth::statuses() const {
    std::lock_guard lock(mutex_);
    return gpus_;
}

std::optional<HealthExit> health_exit_reason(const GpuHealth& health, bool exit_on_gpu_down) {
    if (health.every_gpu_down()) return HealthExit{3, "Every GPU is down, exiting"};
    if (exit_on_gpu_down && health.any_gpu_down()) {
        return HealthExit{3, "A GPU is down and --exit_on_gpu_down is set, exiting"};
    }
    // Mining cannot begin, as when there is no GPU at all.
    if (health.none_started()) return HealthExit{1, "No GPU could be started, exiting"};
    return std::nullopt;
}

}  // namespace tazmer::gpumining
