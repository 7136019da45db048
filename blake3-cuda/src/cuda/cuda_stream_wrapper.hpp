#pragma once

#include <cuda_runtime_api.h>

namespace tazmer::cuda_helper {

// Owns one CUDA stream, created on first use.
class CudaStreamWrapper {
  public:
    CudaStreamWrapper() = default;
    explicit CudaStreamWrapper(unsigned int flags) : flags(flags) {}
    CudaStreamWrapper(CudaStreamWrapper&& other) noexcept;
    // Destroys its own stream first; raises if that fails.
    CudaStreamWrapper& operator=(CudaStreamWrapper&& other);
    CudaStreamWrapper(const CudaStreamWrapper&) = delete;
    CudaStreamWrapper& operator=(const CudaStreamWrapper&) = delete;
    ~CudaStreamWrapper();

    cudaStream_t get();
    // Hands the stream over without destroying it.
    cudaStream_t release() noexcept;
    void free();
    bool created() const noexcept { return stream != nullptr; }

  private:
    cudaStream_t stream = nullptr;
    unsigned int flags = cudaStreamDefault;
};

}  // namespace tazmer::cuda_helper
