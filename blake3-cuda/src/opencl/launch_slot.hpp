#pragma once
// One launch in flight and the device memory it uses: the job's inputs, the result store
// and its counter, with host copies the read-back fills. The engine keeps two slots, so
// one launch runs while the host collects the other. Everything a launch reads is fixed
// when it is queued: its job is uploaded into the slot's own input buffers on the in-order
// queue, behind the launches queued before it.

#include <CL/cl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/completed_job.hpp"
#include "common/search_lifecycle.hpp"
#include "opencl/cl_api.hpp"
#include "opencl/cl_handles.hpp"

namespace tazmer::opencl {

class LaunchSlot {
  public:
    // Creates the slot's buffers, the store for kMinHitStore hits. Throws naming the buffer
    // that could not be made.
    LaunchSlot(cl_context context, const ClApi& api);
    LaunchSlot(const LaunchSlot&) = delete;
    LaunchSlot& operator=(const LaunchSlot&) = delete;
    // A launch still queued is waited for: the device must not write into freed memory.
    ~LaunchSlot();

    // Queues the job upload (when the slot last held another job), the counter reset, the
    // kernel over `global` work items from slice.first, and the read-back. On failure the
    // failed step's text, with nothing of the launch left running.
    std::optional<std::string> enqueue(cl_command_queue queue, cl_kernel kernel,
                                       const engine::LaunchSlice& slice, std::size_t global,
                                       std::size_t local, std::uint64_t nonces_per_item,
                                       std::uint32_t store_capacity);

    struct Collected {
        engine::CompletedJob record;
        std::uint64_t nonces_launched = 0;
        // The kernel's run time by the device's clock, when the queue timestamps commands.
        std::optional<std::chrono::microseconds> device_time;
    };
    // Waits for the queued launch and reads its record; the failed step's text when the
    // launch or its read-back failed (it then counts nothing; the record still names the
    // launch's search).
    std::optional<std::string> collect(Collected& collected);

    // Waits for a queued launch and drops it (a search that ends on an error).
    void discard() noexcept;
    bool queued() const { return queued_; }

  private:
    void settle() noexcept;

    cl_context context;
    ClApi api;
    MemHandle chunk;
    MemHandle target;
    MemHandle counter;
    MemHandle store;
    std::uint32_t store_size = 0;
    std::shared_ptr<const engine::SearchJob> uploaded;

    bool queued_ = false;
    cl_command_queue queue = nullptr;
    engine::LaunchSlice slice;
    std::uint64_t nonces_launched = 0;
    std::uint32_t capacity = 0;
    cl_uint found = 0;
    std::vector<cl_ulong> hits;
    EventHandle kernel_done;
    EventHandle read_done;
};

}  // namespace tazmer::opencl
