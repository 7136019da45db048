#include "cuda/cuda_check.hpp"

#include <stdexcept>

namespace tazmer::cuda_helper {

void throw_cuda_error(cudaError_t status) {
    // The runtime also records a non-sticky error as its last error; it is reported here,
    // so keep it from resurfacing in an unrelated later check.
    (void)cudaGetLastError();
    throw std::runtime_error(cudaGetErrorString(status));
}

}  // namespace tazmer::cuda_helper
