// The search kernels as real device code: the handles are the addresses the CUDA runtime
// API expects for cudaLaunchKernel.

#include <cstdint>

#include "cuda/kernel/d_find_nonce.cuh"
#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda {

template __global__ void d_find_nonce<1u>(std::uint64_t*, std::uint32_t*, std::uint32_t,
                                          std::uint64_t, std::uint32_t,
                                          TZ_GRID_CONSTANT const KernelJob);
template __global__ void d_find_nonce<2u>(std::uint64_t*, std::uint32_t*, std::uint32_t,
                                          std::uint64_t, std::uint32_t,
                                          TZ_GRID_CONSTANT const KernelJob);

const SearchKernels& search_kernels() {
    static const SearchKernels kernels{reinterpret_cast<const void*>(&d_find_nonce<1u>),
                                       reinterpret_cast<const void*>(&d_find_nonce<2u>)};
    return kernels;
}

}  // namespace tazmer::cuda
