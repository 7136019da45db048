#pragma once
// What the host side of the CUDA engine knows of the device code: the two kernel
// instances, as the opaque handles the CUDA runtime API takes (cudaLaunchKernel,
// cudaFuncGetAttributes, the occupancy query), and the job each launch carries
// (kernel_job.hpp). Keeping the launcher on the plain runtime API lets the same
// host code be compiled by the host compiler against the real runtime or the stand-in.
//
// Two implementations: kernels.cu (nvcc, real device code) and kernels_host.cpp (the
// same kernel source compiled for the CPU; each handle is then a HostKernelEntry that
// runs one device thread, see device_portability.hpp).

#include <cstdint>

namespace tazmer::cuda {

// Everything the launcher needs to know of one kernel instance, in one place: the launch
// choice, the occupancy limits and the nonce count all derive from it. The kernel tests
// check nonces_per_thread against the kernel source.
struct SearchKernelDescription {
    unsigned digests_side_by_side;    // N of d_find_nonce<N>
    std::uint32_t nonces_per_thread;  // N digests per step, 32 steps
    std::int32_t block_size_limit;    // 0: the device's own maximum
    std::int32_t grid_multiplier;
};

inline constexpr SearchKernelDescription kFindNonce1{1, 32, 128, 1};
inline constexpr SearchKernelDescription kFindNonce2{2, 64, 64, 1};

// Compute capability 8.x runs two digests side by side; every other major, newer ones
// included, the single-digest instance.
constexpr const SearchKernelDescription& search_kernel_description(std::int32_t major) {
    return major == 8 ? kFindNonce2 : kFindNonce1;
}

struct SearchKernels {
    const void* find_nonce_1;  // d_find_nonce<1u>
    const void* find_nonce_2;  // d_find_nonce<2u>

    const void* kernel(const SearchKernelDescription& description) const {
        return description.digests_side_by_side == 2 ? find_nonce_2 : find_nonce_1;
    }
};

const SearchKernels& search_kernels();

}  // namespace tazmer::cuda
