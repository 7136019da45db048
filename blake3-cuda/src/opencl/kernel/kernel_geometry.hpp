#pragma once
// The OpenCL search kernel's launch geometry as the host sees it, in one place.
// kNoncesPerItem must equal the kernel source's NONCES_PER_ITEM (checked by the kernel
// tests); the work-group size is the kernel's flat work-group limit.

#include <cstdint>

namespace tazmer::opencl {

inline constexpr std::uint64_t kNoncesPerItem = 32;
inline constexpr std::uint32_t kWorkGroupSize = 256;
inline constexpr std::uint32_t kWorkGroupCount = 32768;

}  // namespace tazmer::opencl
