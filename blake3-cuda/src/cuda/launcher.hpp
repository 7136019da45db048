#pragma once
// Host side of a search launch: per-device geometry from the occupancy calculator, the
// job in the form a launch carries it, and one launch. Everything works on the device
// current for the calling thread and raises std::runtime_error with the runtime's text.

#include <cuda_runtime_api.h>

#include <cstdint>

#include "common/search_lifecycle.hpp"
#include "cuda/kernel/kernel_job.hpp"
#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda {

// Largest-occupancy block size up to the kernel's limit and a grid of one full wave of
// resident blocks, for the current device. Both 0 when no block size fits.
void kernel_config(std::int32_t& grid_size, std::int32_t& block_size,
                   const SearchKernelDescription& kernel);

// The job as a launch carries it: the zero-filled chunk and the target.
KernelJob kernel_job(const engine::SearchJob& job);

// Issues one launch of `job` on stream and returns the number of nonces it covers. Raises
// if the runtime refuses the launch, so that a launch that never ran is not counted as
// searched. The runtime copies the job with the launch: the caller may reuse it at once.
std::uint64_t find_nonce(std::uint64_t* nonce_store, std::uint32_t* nonce_count,
                         std::uint32_t nonce_capacity, std::uint64_t start_nonce,
                         std::uint32_t data_len, const KernelJob& job, std::uint32_t grid_size,
                         std::uint32_t block_size, const SearchKernelDescription& kernel,
                         cudaStream_t stream);

// Nonces one launch of this geometry covers; 64-bit, large grids overflow 32 bits.
inline std::uint64_t launch_coverage(std::uint32_t grid_size, std::uint32_t block_size,
                                     const SearchKernelDescription& kernel) {
    return std::uint64_t{grid_size} * block_size * kernel.nonces_per_thread;
}

// Launches of at most this many waves of `wave_grid` blocks: the grid fits in an int and
// the global thread index, a 32-bit number in the kernel, stays below 2^31.
std::uint64_t max_launch_units(std::uint32_t wave_grid, std::uint32_t block_size);

}  // namespace tazmer::cuda
