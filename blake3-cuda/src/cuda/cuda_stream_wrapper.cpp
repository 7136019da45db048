/*
 * Implements a stream that is created lazily: get() creates it with the stored flags on its first
 * call, release() gives ownership to the caller, and free() or the destructor destroys it. A
 * moved-from or released wrapper creates a new stream on its next get().
 */
#include "cuda/cuda_stream_wrapper.hpp"

#include <utility>

#include "cuda/cuda_check.hpp"

namespace tazmer::cuda_helper {

CudaStreamWrapper::CudaStreamWrapper(CudaStreamWrapper&& other) noexcept
    : stream(std::exchange(other.stream, nullptr)), flags(other.flags) {}

CudaStreamWrapper& CudaStreamWrapper::operator=(CudaStreamWrapper&& other) {
    if (this != &other) {
        free();
        stream = std::exchange(other.stream, nullptr);
        flags = other.flags;
    }
    return *this;
}

CudaStreamWrapper::~CudaStreamWrapper() {
    if (stream != nullptr) (void)cudaStreamDestroy(stream);
}

cudaStream_t CudaStreamWrapper::get() {
    if (stream == nullptr) check(cudaStreamCreateWithFlags(&stream, flags));
    return stream;
}

cudaStream_t CudaStreamWrapper::release() noexcept {
    return std::exchange(stream, nullptr);
}

void CudaStreamWrapper::free() {
    if (stream == nullptr) return;
    // The handle is cleared before the destroy call, so a destroy that raises still leaves the
    // wrapper empty.
    const cudaError_t status = cudaStreamDestroy(std::exchange(stream, nullptr));
    if (status != cudaSuccess && !is_teardown_status(status)) check(status);
}

}  // namespace tazmer::cuda_helper
