#include "cuda/device_setup.hpp"

#include <cuda_runtime_api.h>

#include "cuda/cuda_check.hpp"

namespace tazmer::cuda {
namespace {

using cuda_helper::check;

// Mapped pinned memory needs cudaDeviceMapHost, and a device in use refuses new flags: set
// them before anything else touches the device. Blocking sync makes a search thread sleep
// in cudaStreamSynchronize instead of spinning a core; the next launch stays queued behind
// every wait, so the device never idles for it. A device already in use with mapping on
// (an earlier engine on it) is fine.
void set_device_flags() {
    const cudaError_t status =
        cudaSetDeviceFlags(cudaDeviceMapHost | cudaDeviceScheduleBlockingSync);
    if (status == cudaErrorSetOnActiveProcess) {
        (void)cudaGetLastError();
        unsigned int flags = 0;
        check(cudaGetDeviceFlags(&flags));
        if ((flags & cudaDeviceMapHost) != 0) return;
    }
    check(status);
}

}  // namespace

const SearchKernelDescription& open_device(std::int32_t index) {
    check(cudaSetDevice(index));
    set_device_flags();
    cudaDeviceProp properties{};
    check(cudaGetDeviceProperties(&properties, index));
    return search_kernel_description(properties.major);
}

}  // namespace tazmer::cuda
