#pragma once
// The OpenCL search engine for one device: set-up at construction, one job's input
// buffers at a time, and a detached search thread that launches the kernel over a nonce
// range on a single in-order queue, reporting each collected launch as a CompletedJob.

#include <CL/cl.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/calculator_state_machine.hpp"
#include "common/completed_job.hpp"
#include "common/results_queue.hpp"
#include "opencl/cl_handles.hpp"
#include "opencl/platform_choice.hpp"

namespace tazmer::opencl {

inline constexpr std::size_t kChunkDataBytes = 1024;
inline constexpr std::size_t kTargetBytes = 32;
// The kernel hashes the nonce and the tail as one BLAKE3 chunk.
inline constexpr std::uint32_t kMaxTailBytes = kChunkDataBytes - 8;
inline constexpr std::uint32_t kNonceCapacity = 1024;

using InputBuffers = std::pair<MemHandle, MemHandle>;  // CHUNK_DATA, TARGET

// Creates the job's two read-only input buffers from host copies. The target buffer is
// only made when `target` is given. False, after a printed line, when either fails.
bool CreateMemObjects(cl_context context, InputBuffers& buffers,
                      const std::array<std::uint8_t, kChunkDataBytes>& chunk_data,
                      const std::uint8_t* target);

// Zero-fills the 1024-byte tail area behind `data` and creates the buffers from it.
bool prepare(const std::uint8_t* data, std::uint32_t data_len, const std::uint8_t* target,
             cl_context context, InputBuffers& buffers);

class Blake3Calculator {
  public:
    using CompletedJob = engine::CompletedJob;
    using STATUS = engine::CalculatorStateMachine::STATUS;

    // Runs the whole device set-up; a set-up failure prints its line and ends the process
    // with status 1.
    Blake3Calculator(std::uint32_t work_group_size, std::uint32_t work_group_count,
                     std::uint64_t nonces_per_item, std::int32_t device,
                     const PlatformChoice& choice = platform_choice_from_environment());
    ~Blake3Calculator() = default;
    Blake3Calculator(const Blake3Calculator&) = delete;
    Blake3Calculator& operator=(const Blake3Calculator&) = delete;

    // Only while no search runs. A tail longer than the kernel can hash is refused, and
    // the previous job's buffers are dropped so no later search runs on stale work.
    void prepare_data(const std::uint8_t* data, std::uint32_t data_len, const std::uint8_t* target);
    void find_nonce_async(std::uint64_t start_nonce, std::uint64_t end_nonce);
    bool fetch(std::vector<std::uint64_t>& nonces, std::uint64_t& hash_count) {
        return results.fetch(nonces, hash_count);
    }
    void stop() { state_machine.stop(); }

    // Nonces one launch covers.
    std::uint64_t launch_coverage() const {
        return std::uint64_t{work_group_size} * work_group_count * nonces_per_item;
    }

  private:
    struct Launch {
        int queue;
        bool ran;  // false when the enqueue failed: nothing to collect or count
    };

    void search(std::uint64_t start_nonce, std::uint64_t end_nonce);
    void push_result(int queue);
    int next_stream();
    void begin_new_search();
    void end_search_without_launching();

    std::uint32_t work_group_size;
    std::uint32_t work_group_count;
    std::uint64_t nonces_per_item;
    std::uint32_t data_len = 0;
    std::int32_t device;

    // Declared before the device resources so that those are released first, in the
    // order: job buffers, result buffers, program, kernel, queues, context.
    engine::ResultsQueue results;
    engine::CalculatorStateMachine state_machine;

    cl_device_id device_id = nullptr;
    std::array<char, 64> device_name{};
    ContextHandle context;
    std::vector<QueueHandle> queues;
    KernelHandle kernel;
    ProgramHandle program;
    std::vector<MemHandle> nonce_counts;
    std::vector<MemHandle> nonce_stores;
    MemHandle target_buffer;
    MemHandle chunk_data_buffer;

    int queue_index = -1;
    bool first_round = true;
};

}  // namespace tazmer::opencl
