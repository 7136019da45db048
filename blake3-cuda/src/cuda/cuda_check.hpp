#pragma once
// The one place a CUDA status becomes an exception: a std::runtime_error carrying the
// runtime's own text, an engine::StickyDeviceError for the errors the runtime keeps
// returning until the process ends.

#include <cuda_runtime_api.h>

namespace tazmer::cuda_helper {

// Errors after which every later call of this process fails the same way (faulted kernel,
// lost device): only a new process clears them.
bool is_sticky_status(cudaError_t status);

[[noreturn]] void throw_cuda_error(cudaError_t status);

inline void check(cudaError_t status) {
    if (status != cudaSuccess) throw_cuda_error(status);
}

// Statuses a destructor or free may meet when the device or the process is already going
// away; nothing is left to release then.
inline bool is_teardown_status(cudaError_t status) {
    return status == cudaErrorInvalidValue || status == cudaErrorContextIsDestroyed;
}

}  // namespace tazmer::cuda_helper
