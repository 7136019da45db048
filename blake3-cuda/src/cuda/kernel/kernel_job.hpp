#pragma once
// The job as one launch of the search kernel reads it. It travels by value with the launch
// (a kernel parameter lives in that launch's own constant bank), so launches of different
// jobs queue back to back without any upload between them.

#include <cstdint>

namespace tazmer::cuda {

// Aligned so that the kernel reads the chunk two words at a time, as from any constant.
struct alignas(16) KernelJob {
    // The header tail from offset 0, zero-filled to 1024 bytes. The last block is always
    // read whole and never masked: the zero fill is its padding.
    std::uint32_t chunk[256];
    // Byte 0 is the most significant in the comparison.
    std::uint8_t target[32];
};

}  // namespace tazmer::cuda
