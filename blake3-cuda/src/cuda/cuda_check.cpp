#include "cuda/cuda_check.hpp"

#include <stdexcept>

#include "common/search_lifecycle.hpp"

namespace tazmer::cuda_helper {

bool is_sticky_status(cudaError_t status) {
    // By number: older toolkits' headers lack the names (contained uncorrectable error,
    // tensor memory leak, MPS client terminated, external device error).
    switch (static_cast<int>(status)) {
        case 226:
        case 721:
        case 810:
        case 911:
            return true;
        default:
            break;
    }
    switch (status) {
        case cudaErrorIllegalAddress:
        case cudaErrorLaunchTimeout:
        case cudaErrorAssert:
        case cudaErrorHardwareStackError:
        case cudaErrorIllegalInstruction:
        case cudaErrorMisalignedAddress:
        case cudaErrorInvalidAddressSpace:
        case cudaErrorInvalidPc:
        case cudaErrorLaunchFailure:
            return true;
        default:
            return false;
    }
}

void throw_cuda_error(cudaError_t status) {
    // The runtime also records a non-sticky error as its last error; it is reported here,
    // so keep it from resurfacing in an unrelated later check.
    (void)cudaGetLastError();
    if (is_sticky_status(status)) throw engine::StickyDeviceError(cudaGetErrorString(status));
    throw std::runtime_error(cudaGetErrorString(status));
}

}  // namespace tazmer::cuda_helper
