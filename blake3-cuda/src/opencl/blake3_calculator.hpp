#pragma once
// The OpenCL search engine for one device: set-up at construction, one job's input
// buffers at a time, and a detached search thread that launches the kernel over a nonce
// range on a single in-order queue, reporting each collected launch as a CompletedJob.

#include <CL/cl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/search_lifecycle.hpp"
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

    // Runs the whole device set-up; a set-up failure prints its line and ends the process
    // with status 1.
    Blake3Calculator(std::uint32_t work_group_size, std::uint32_t work_group_count,
                     std::uint64_t nonces_per_item, std::int32_t device,
                     const PlatformChoice& choice = platform_choice_from_environment());
    Blake3Calculator(const Blake3Calculator&) = delete;
    Blake3Calculator& operator=(const Blake3Calculator&) = delete;

    // A tail longer than the kernel can hash is refused, and no job stays staged so no
    // later search runs on stale work.
    void prepare_data(const std::uint8_t* data, std::uint32_t data_len,
                      const std::uint8_t* target) {
        lifecycle.stage(data, data_len, target);
    }
    std::uint64_t find_nonce_async(std::uint64_t start_nonce, std::uint64_t end_nonce);
    CompletedJob fetch() { return lifecycle.fetch(); }
    void stop() { lifecycle.stop(); }
    engine::SearchEnd last_end(std::string* message) const { return lifecycle.last_end(message); }

    // Nonces one launch covers.
    std::uint64_t launch_coverage() const {
        return std::uint64_t{work_group_size} * work_group_count * nonces_per_item;
    }

  private:
    void run_launches();
    // Makes the job's input buffers and hands them to the kernel; the failed step's text
    // when that fails.
    std::optional<std::string> use_job(const engine::SearchJob& job);
    // One launch of the slice, waited for and read back into job; the failed step's
    // text when any step fails.
    std::optional<std::string> launch(const engine::LaunchSlice& slice, CompletedJob& job);

    std::uint32_t work_group_size;
    std::uint32_t work_group_count;
    std::uint64_t nonces_per_item;
    std::int32_t device;

    cl_device_id device_id = nullptr;
    std::array<char, 64> device_name{};
    // Released in reverse: job buffers, result buffers, kernel, program, queue, context.
    ContextHandle context;
    QueueHandle queue;
    ProgramHandle program;
    KernelHandle kernel;
    MemHandle nonce_count;
    MemHandle nonce_store;
    MemHandle target_buffer;
    MemHandle chunk_data_buffer;

    // Last: destroyed first, so a search still running is stopped while the device
    // resources it uses exist.
    engine::SearchLifecycle lifecycle;
};

}  // namespace tazmer::opencl
