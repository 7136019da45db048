#pragma once
// What the host side of the CUDA engine knows of the device code: the two kernel
// instances and the two constant symbols, as the opaque handles the CUDA runtime API
// takes (cudaLaunchKernel, cudaFuncGetAttributes, the occupancy query,
// cudaMemcpyToSymbolAsync). Keeping the launcher on the plain runtime API lets the same
// host code be compiled by the host compiler against the real runtime or the stand-in.
//
// Two implementations: kernels.cu (nvcc, real device code) and kernels_host.cpp (the
// same kernel source compiled for the CPU; each handle is then a HostKernelEntry that
// runs one device thread, see device_portability.hpp).

namespace tazmer::cuda {

struct SearchKernels {
    const void* find_nonce_1;  // d_find_nonce<1u>: 32 nonces per thread
    const void* find_nonce_2;  // d_find_nonce<2u>: 64 nonces per thread, two digests side by side
    const void* chunk_data;    // CHUNK_DATA, 1024 bytes of constant memory
    const void* target;        // TARGET, 32 bytes of constant memory
};

const SearchKernels& search_kernels();

}  // namespace tazmer::cuda
