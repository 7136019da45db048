#pragma once
// Host side of a search launch: per-device geometry from the occupancy calculator, the
// job's upload into constant memory, and one launch. Everything works on the device
// current for the calling thread and raises std::runtime_error with the runtime's text.

#include <cuda_runtime_api.h>

#include <cstdint>

#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda {

// The whole message is one BLAKE3 chunk: 1024 bytes minus the 8-byte nonce.
inline constexpr std::uint32_t kMaxTailLength = 1016;
inline constexpr std::uint32_t kChunkDataSize = 1024;
inline constexpr std::uint32_t kTargetSize = 32;

// Largest-occupancy block size up to the kernel's limit and a grid of one full wave of
// resident blocks, for the current device. Both 0 when no block size fits.
void kernel_config(std::int32_t& grid_size, std::int32_t& block_size,
                   const SearchKernelDescription& kernel);

// Uploads the tail, zero-filled to the whole 1024 bytes so nothing of a longer previous
// tail survives, and the target. Issued on the legacy default stream, which orders it
// after launches still running on the engine's blocking streams. Refuses a tail longer
// than kMaxTailLength.
void prepare(const std::uint8_t* data, std::uint32_t data_len, const std::uint8_t* target);

// Issues one launch on stream and returns the number of nonces it covers. Raises if the
// runtime refuses the launch, so that a launch that never ran is not counted as searched.
std::uint64_t find_nonce(std::uint64_t* nonce_store, std::uint32_t* nonce_count,
                         std::uint32_t nonce_capacity, std::uint64_t start_nonce,
                         std::uint32_t data_len, std::uint32_t grid_size, std::uint32_t block_size,
                         const SearchKernelDescription& kernel, cudaStream_t stream);

// Nonces one launch of this geometry covers; 64-bit, large grids overflow 32 bits.
inline std::uint64_t launch_coverage(std::uint32_t grid_size, std::uint32_t block_size,
                                     const SearchKernelDescription& kernel) {
    return std::uint64_t{grid_size} * block_size * kernel.nonces_per_thread;
}

}  // namespace tazmer::cuda
