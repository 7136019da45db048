#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

namespace tazmer::cuda_helper {

// Owns one pinned host buffer of count elements, allocated on first access. With
// cudaHostAllocMapped the device reaches it through device(); otherwise device() is null.
template <typename T>
class CudaHostMemWrapper {
  public:
    CudaHostMemWrapper(std::uint32_t count, unsigned int flags) : count(count), flags(flags) {}
    CudaHostMemWrapper(CudaHostMemWrapper&& other) noexcept;
    CudaHostMemWrapper& operator=(CudaHostMemWrapper&& other);
    CudaHostMemWrapper(const CudaHostMemWrapper&) = delete;
    CudaHostMemWrapper& operator=(const CudaHostMemWrapper&) = delete;
    ~CudaHostMemWrapper();

    T* host();
    T* device();
    std::uint32_t size() const noexcept { return count; }
    bool allocated() const noexcept { return host_ptr != nullptr; }
    void free();

  private:
    void allocate();

    T* device_ptr = nullptr;
    T* host_ptr = nullptr;
    std::uint32_t count;
    unsigned int flags;
};

extern template class CudaHostMemWrapper<std::uint32_t>;
extern template class CudaHostMemWrapper<std::uint64_t>;

}  // namespace tazmer::cuda_helper
