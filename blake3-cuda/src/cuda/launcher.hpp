#pragma once
// Host side of a search launch: per-device geometry from the occupancy calculator, the
// job's upload into constant memory, and one launch. Everything works on the device
// current for the calling thread and raises std::runtime_error with the runtime's text.

#include <cuda_runtime_api.h>

#include <cstdint>

namespace tazmer::cuda {

struct Blake3CalculatorConfig {
    std::int32_t block_size_limit;  // 0: the device's own maximum
    std::int32_t grid_multiplier;
};

// For every compute-capability major without an entry of its own.
inline constexpr Blake3CalculatorConfig default_config{128, 1};

// The whole message is one BLAKE3 chunk: 1024 bytes minus the 8-byte nonce.
inline constexpr std::uint32_t kMaxTailLength = 1016;
inline constexpr std::uint32_t kChunkDataSize = 1024;
inline constexpr std::uint32_t kTargetSize = 32;

Blake3CalculatorConfig get_config(std::int32_t major);

// Largest-occupancy block size up to the config's limit and a grid of one full wave of
// resident blocks. Both 0 when no block size fits.
void kernel_config(std::int32_t& grid_size, std::int32_t& block_size,
                   Blake3CalculatorConfig config);

std::int32_t nonce_per_thread(const cudaDeviceProp& properties);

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
                         const cudaDeviceProp& properties, cudaStream_t stream);

}  // namespace tazmer::cuda
