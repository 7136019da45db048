/*
 * Keeps each worker's GPU state, failure streaks and stall clock under one mutex, and decides when
 * a GPU is taken down. A down GPU stays down: no later report changes it. check_stalls runs only
 * while work is given, and it takes down any mining GPU with no finished launch inside the
 * allowance. health_exit_reason reads the summary queries to choose an exit code.
 */
#include "gpumining/gpu_health.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "logging/logging.hpp"

namespace tazmer::gpumining {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kGpuMiningTarget);
    return logger;
}

// kStarting and kNotStarted count as not started; every other state, kDown included, counts as
// started.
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
        case GpuState::kTooHot:
            return "too hot";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

GpuHealth::GpuHealth(std::vector<std::int32_t> gpu_indexes, StallRule stall_rule)
    : clocks_(gpu_indexes.size()), stall_rule_(stall_rule) {
    gpus_.reserve(gpu_indexes.size());
    for (std::int32_t index : gpu_indexes) gpus_.push_back(GpuStatus{index});
}

void GpuHealth::set_state(std::size_t worker, GpuState state, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    GpuStatus& gpu = gpus_.at(worker);
    if (gpu.state == GpuState::kDown) return;
    // Its worker may still report the search it had before it was told to pause.
    if (gpu.too_hot && state != GpuState::kDown && state != GpuState::kNotStarted) return;
    // Time spent paused or starting is no launch missed.
    if (state == GpuState::kMining && gpu.state != GpuState::kMining) clocks_[worker].since = now;
    gpu.state = state;
}

void GpuHealth::set_too_hot(std::size_t worker, bool too_hot) {
    std::lock_guard lock(mutex_);
    GpuStatus& gpu = gpus_.at(worker);
    // Temperature is ignored for a GPU that is down or never started. Cooling leaves the GPU
    // kPaused, not mining.
    if (gpu.state == GpuState::kDown || gpu.state == GpuState::kNotStarted) return;
    if (gpu.too_hot == too_hot) return;
    gpu.too_hot = too_hot;
    gpu.state = too_hot ? GpuState::kTooHot : GpuState::kPaused;
}

void GpuHealth::searched(std::size_t worker) {
    std::lock_guard lock(mutex_);
    gpus_.at(worker).failed_searches_in_a_row = 0;
}

// The caller holds mutex_. The line is returned so that it is logged only after the lock is
// released.
std::string GpuHealth::take_down(std::size_t worker, std::string reason) {
    GpuStatus& gpu = gpus_[worker];
    gpu.state = GpuState::kDown;
    gpu.down_reason = std::move(reason);
    return fmt::format("GPU {} is down: {}", gpu.gpu_index, gpu.down_reason);
}

void GpuHealth::log_down(const std::string& line) {
    log().error("{}", line);
}

bool GpuHealth::search_failed(std::size_t worker, tazmer_search_end outcome,
                              const std::string& error) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        GpuStatus& gpu = gpus_.at(worker);
        if (gpu.state == GpuState::kDown) return true;
        ++gpu.failed_searches_in_a_row;
        // A lost device is taken down at once. Other failures need kMaxFailedSearches in a row,
        // and only searched resets that count.
        if (outcome == TAZMER_SEARCH_DEVICE_LOST) {
            line = take_down(
                worker, "the device reported an error it keeps until the process ends: " + error);
        } else if (gpu.failed_searches_in_a_row >= kMaxFailedSearches) {
            line = take_down(worker, std::to_string(gpu.failed_searches_in_a_row) +
                                         " searches failed in a row, the last with: " + error);
        } else {
            return false;
        }
    }
    log_down(line);
    return true;
}

bool GpuHealth::result_checked(std::size_t worker, bool passed) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        GpuStatus& gpu = gpus_.at(worker);
        if (gpu.state == GpuState::kDown) return true;
        // One passing result resets the streak; for example, fail, fail, pass starts counting
        // again from zero.
        gpu.failed_results_in_a_row = passed ? 0 : gpu.failed_results_in_a_row + 1;
        if (gpu.failed_results_in_a_row < kMaxFailedResults) return false;
        line = take_down(worker, "its results fail the CPU check");
    }
    log_down(line);
    return true;
}

void GpuHealth::hits_lost(std::size_t worker, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    gpus_.at(worker).hits_lost += count;
}

void GpuHealth::work_given(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (work_given_) return;
    work_given_ = true;
    // Only the first call after a withdrawal has effect. It moves each clock up to now, so time
    // spent without work is not counted as a stall.
    for (StallClock& clock : clocks_) clock.since = std::max(clock.since, now);
}

void GpuHealth::work_withdrawn() {
    std::lock_guard lock(mutex_);
    work_given_ = false;
}

void GpuHealth::launch_finished(std::size_t worker, Clock::time_point now,
                                std::chrono::microseconds expected_launch) {
    std::lock_guard lock(mutex_);
    StallClock& clock = clocks_.at(worker);
    clock.launched = true;
    clock.since = std::max(clock.since, now);
    // A zero expected_launch keeps the previous estimate.
    if (expected_launch.count() > 0) clock.expected_launch = expected_launch;
}

void GpuHealth::check_stalls(Clock::time_point now) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        if (!work_given_) return;
        for (std::size_t k = 0; k < gpus_.size(); ++k) {
            const StallClock& clock = clocks_[k];
            if (gpus_[k].state != GpuState::kMining || now <= clock.since) continue;
            const auto stalled = now - clock.since;
            // For example, if the allowance is 30 s and since was 45 s ago, the GPU goes down with
            // "no launch finished for 45 s".
            if (stalled < stall_rule_.allowance(clock.launched, clock.expected_launch)) continue;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stalled);
            lines.push_back(
                take_down(k, fmt::format("no launch finished for {} s", seconds.count())));
        }
    }
    for (const std::string& line : lines) log_down(line);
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
    // If no GPU has started, this is false, so a miner that is still starting is not judged dead.
    // An empty list is also false.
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
    // The checks run in order: every GPU down comes first and then the flag, both with code 3,
    // then the never-started case with code 1.
    if (health.every_gpu_down()) return HealthExit{3, "Every GPU is down, exiting"};
    if (exit_on_gpu_down && health.any_gpu_down()) {
        return HealthExit{3, "A GPU is down and --exit_on_gpu_down is set, exiting"};
    }
    // Mining cannot begin, as when there is no GPU at all.
    if (health.none_started()) return HealthExit{1, "No GPU could be started, exiting"};
    return std::nullopt;
}

}  // namespace tazmer::gpumining
