#pragma once
// The OpenCL search kernel's launch geometry as the host sees it, in one place.
// kNoncesPerItem must equal the kernel source's NONCES_PER_ITEM (checked by the kernel
// tests); the work-group size is the kernel's flat work-group limit. How many groups a
// launch has is decided at run time (see opencl/launcher.hpp).

#include <cstdint>

namespace tazmer::opencl {

inline constexpr std::uint64_t kNoncesPerItem = 32;
inline constexpr std::uint32_t kWorkGroupSize = 256;
// Launches grow to at most this many groups (2^33 nonces): global ids stay within 32 bits.
inline constexpr std::uint32_t kMaxWorkGroupCount = 1u << 20;

}  // namespace tazmer::opencl
