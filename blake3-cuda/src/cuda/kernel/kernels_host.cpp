// The search kernels compiled for the CPU. Each handle runs one device thread, the one
// named by device_emulation::current_thread, with its arguments laid out as
// cudaLaunchKernel passes them: an array of pointers to the individual arguments.

#include <cstdint>

#include "cuda/kernel/d_find_nonce.cuh"
#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda {
namespace {

template <unsigned N>
void run_find_nonce_thread(void** args) {
    d_find_nonce<N>(*static_cast<std::uint64_t**>(args[0]), *static_cast<std::uint32_t**>(args[1]),
                    *static_cast<std::uint32_t*>(args[2]), *static_cast<std::uint64_t*>(args[3]),
                    *static_cast<std::uint32_t*>(args[4]), *static_cast<const KernelJob*>(args[5]));
}

constexpr device_emulation::HostKernelEntry kHostEntry1 = &run_find_nonce_thread<1u>;
constexpr device_emulation::HostKernelEntry kHostEntry2 = &run_find_nonce_thread<2u>;

}  // namespace

const SearchKernels& search_kernels() {
    // A function pointer travels through the runtime API's const void* handle.
    static const SearchKernels kernels{reinterpret_cast<const void*>(kHostEntry1),
                                       reinterpret_cast<const void*>(kHostEntry2)};
    return kernels;
}

}  // namespace tazmer::cuda
