#pragma once
// The stand-in runtime's process-wide state, shared by the API functions and the
// test-only inspection calls.

#include <cuda_runtime_api.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cuda/sim/devices.hpp"
#include "cuda/sim/sim_stream.hpp"
#include "cuda/sim/testing.hpp"

namespace tazmer::cuda_sim {

struct HostAllocation {
    std::size_t size;
    unsigned flags;
};

// An event: each record queues a stamp on its stream; complete once the latest has run.
struct SimEvent {
    std::mutex mutex;
    std::uint64_t recorded = 0;   // records so far
    std::uint64_t completed = 0;  // the newest record whose stamp ran
    std::chrono::steady_clock::time_point stamp;
};

struct InjectedFailure {
    cudaError_t error;
    int calls_to_skip;
};

struct SimState {
    std::mutex mutex;        // guards every member below
    std::string init_error;  // a malformed environment fails every call
    std::vector<SimDevice> devices;
    std::map<cudaStream_t, std::shared_ptr<SimStream>> streams;
    std::map<cudaEvent_t, std::shared_ptr<SimEvent>> events_by_handle;
    std::map<const std::byte*, HostAllocation> host_allocations;
    std::uint64_t next_stream_id = 1;  // 0 names the legacy default stream in events
    bool recording = false;
    std::vector<testing::ApiEvent> events;
    std::map<std::string, InjectedFailure, std::less<>> injected_failures;
};

// Created on first use from the environment and never destroyed: stream threads of
// engines that are never finalised may still run while the process exits.
SimState& state();

// Under state().mutex.
void load_devices(SimState& s);

}  // namespace tazmer::cuda_sim
