/*
 * Implements a pinned host buffer that is allocated lazily: the first host() or device() call
 * allocates it, and free() or the destructor releases it. A move hands both pointers over and
 * leaves the source empty. The two explicit instantiations at the end supply the only member
 * definitions, matching the extern declarations in the header, so other element types have no
 * definitions here.
 */
#include "cuda/cuda_host_mem_wrapper.hpp"

#include <utility>

#include "cuda/cuda_check.hpp"

namespace tazmer::cuda_helper {

// The source keeps count and flags, so a later host() on it allocates a fresh buffer of the same
// size.
template <typename T>
CudaHostMemWrapper<T>::CudaHostMemWrapper(CudaHostMemWrapper&& other) noexcept
    : device_ptr(std::exchange(other.device_ptr, nullptr)),
      host_ptr(std::exchange(other.host_ptr, nullptr)),
      count(other.count),
      flags(other.flags) {}

template <typename T>
CudaHostMemWrapper<T>& CudaHostMemWrapper<T>::operator=(CudaHostMemWrapper&& other) {
    if (this != &other) {
        // Releases this buffer before taking the other's; if free() raises, this object's pointers
        // are already null and the other is untouched.
        free();
        device_ptr = std::exchange(other.device_ptr, nullptr);
        host_ptr = std::exchange(other.host_ptr, nullptr);
        count = other.count;
        flags = other.flags;
    }
    return *this;
}

template <typename T>
CudaHostMemWrapper<T>::~CudaHostMemWrapper() {
    // The status is dropped so that destruction never turns a failed release into a raise.
    if (host_ptr != nullptr) (void)cudaFreeHost(host_ptr);
}

template <typename T>
T* CudaHostMemWrapper<T>::host() {
    if (host_ptr == nullptr) allocate();
    return host_ptr;
}

template <typename T>
T* CudaHostMemWrapper<T>::device() {
    if (host_ptr == nullptr) allocate();
    return device_ptr;
}

template <typename T>
void CudaHostMemWrapper<T>::free() {
    // Calling free() twice, or before any allocation, does nothing.
    if (host_ptr == nullptr) return;
    device_ptr = nullptr;
    const cudaError_t status = cudaFreeHost(std::exchange(host_ptr, nullptr));
    if (status != cudaSuccess && !is_teardown_status(status)) check(status);
}

template <typename T>
void CudaHostMemWrapper<T>::allocate() {
    void* allocated = nullptr;
    check(cudaHostAlloc(&allocated, sizeof(T) * count, flags));
    void* mapped = nullptr;
    if ((flags & cudaHostAllocMapped) != 0) {
        const cudaError_t status = cudaHostGetDevicePointer(&mapped, allocated, 0);
        // A failed device-pointer query frees the new buffer before raising, so nothing leaks and
        // host_ptr stays null.
        if (status != cudaSuccess) {
            (void)cudaFreeHost(allocated);
            check(status);
        }
    }
    // Pointers are stored only after every step succeeded, so a raise leaves the wrapper
    // unallocated and the next access tries again.
    host_ptr = static_cast<T*>(allocated);
    device_ptr = static_cast<T*>(mapped);
}

template class CudaHostMemWrapper<std::uint32_t>;
template class CudaHostMemWrapper<std::uint64_t>;

}  // namespace tazmer::cuda_helper
