/*
 * Each function locks the process-wide SimState mutex before reading or changing the event log,
 * the injected-failure table, the device list or the stream map, so it is ordered against the
 * simulated API calls.
 */
#include "cuda/sim/testing.hpp"

#include <utility>

#include "cuda/sim/sim_state.hpp"

namespace tazmer::cuda_sim::testing {

void record_events(bool on) {
    SimState& s = state();
    std::lock_guard lock(s.mutex);
    s.recording = on;
    s.events.clear();
}

std::vector<ApiEvent> take_events() {
    SimState& s = state();
    std::lock_guard lock(s.mutex);
    // Hands back the log and leaves it empty, so the next call returns only events recorded after
    // this one.
    return std::exchange(s.events, {});
}

void inject_failure(const std::string& call, cudaError_t error, int calls_to_skip) {
    SimState& s = state();
    std::lock_guard lock(s.mutex);
    s.injected_failures[call] = InjectedFailure{error, calls_to_skip};
}

void clear_injected_failures() {
    SimState& s = state();
    std::lock_guard lock(s.mutex);
    s.injected_failures.clear();
}

bool reload_devices() {
    SimState& s = state();
    std::lock_guard lock(s.mutex);
    // While any stream or host allocation exists, nothing is reloaded and false is returned.
    if (!s.streams.empty() || !s.host_allocations.empty()) return false;
    load_devices(s);
    return true;
}

std::uint64_t stream_id(cudaStream_t stream) {
    // A null handle (the legacy default stream) and a handle not in the map both give 0.
    if (stream == nullptr) return 0;
    SimState& s = state();
    std::lock_guard lock(s.mutex);
    const auto found = s.streams.find(stream);
    return found == s.streams.end() ? 0 : found->second->id();
}

}  // namespace tazmer::cuda_sim::testing
