#pragma once
// Test-only inspection of the stand-in runtime: a log of launches and synchronisations,
// one-shot failure injection, and reloading the simulated devices. Never used by the engine.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tazmer::cuda_sim::testing {

enum class EventKind { Launch, StreamSynchronize, DeviceSynchronize };

struct ApiEvent {
    EventKind kind;
    int device;
    std::uint64_t stream_id;  // 0: the legacy default stream (or none)
    unsigned grid = 0;        // launches only
    unsigned block = 0;
    const void* kernel = nullptr;
};

// Starts (or stops) recording, dropping what was recorded so far.
void record_events(bool on);
std::vector<ApiEvent> take_events();

// Makes the named API call (e.g. "cudaStreamSynchronize") return error once, after
// letting calls_to_skip calls through.
void inject_failure(const std::string& call, cudaError_t error, int calls_to_skip = 0);
void clear_injected_failures();

// Rereads TAZMER_SIM_* and resets every device to unused. Refused (false) while streams or
// pinned buffers exist.
bool reload_devices();

std::uint64_t stream_id(cudaStream_t stream);

}  // namespace tazmer::cuda_sim::testing
