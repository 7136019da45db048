#include "cuda/cuda_event_wrapper.hpp"

#include <utility>

#include "cuda/cuda_check.hpp"

namespace tazmer::cuda_helper {

CudaEventWrapper::CudaEventWrapper(CudaEventWrapper&& other) noexcept
    : event(std::exchange(other.event, nullptr)) {}

CudaEventWrapper::~CudaEventWrapper() {
    if (event != nullptr) (void)cudaEventDestroy(event);
}

cudaEvent_t CudaEventWrapper::get() {
    // Blocking sync, as the device flags ask for everything else: no spinning waits.
    if (event == nullptr) check(cudaEventCreateWithFlags(&event, cudaEventBlockingSync));
    return event;
}

}  // namespace tazmer::cuda_helper
