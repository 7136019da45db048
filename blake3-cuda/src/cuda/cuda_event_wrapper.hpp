#pragma once

#include <cuda_runtime_api.h>

namespace tazmer::cuda_helper {

// Owns one timing CUDA event of the current device, created on first use.
class CudaEventWrapper {
  public:
    CudaEventWrapper() = default;
    CudaEventWrapper(CudaEventWrapper&& other) noexcept;
    CudaEventWrapper& operator=(CudaEventWrapper&& other) = delete;
    CudaEventWrapper(const CudaEventWrapper&) = delete;
    CudaEventWrapper& operator=(const CudaEventWrapper&) = delete;
    ~CudaEventWrapper();

    cudaEvent_t get();

  private:
    cudaEvent_t event = nullptr;
};

}  // namespace tazmer::cuda_helper
