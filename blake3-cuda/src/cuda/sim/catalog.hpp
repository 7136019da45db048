#pragma once
// What the stand-in knows of device code, as the real runtime learns it from a module's
// registration: each kernel's parameter sizes (to copy the arguments at launch, as CUDA
// does) and each constant symbol's size. The search kernels are registered on first
// lookup; tests may add kernels and symbols of their own.

#include <cstddef>
#include <optional>
#include <vector>

namespace tazmer::cuda_sim {

struct KernelInfo {
    std::vector<std::size_t> parameter_sizes;
    int max_threads_per_block = 1024;
    // A search kernel: (nonce store, nonce count, capacity, ...) as its first parameters.
    bool reports_nonces = false;
};

void register_kernel(const void* func, KernelInfo info);
void register_symbol(const void* symbol, std::size_t size);

std::optional<KernelInfo> find_kernel(const void* func);
std::optional<std::size_t> find_symbol(const void* symbol);

}  // namespace tazmer::cuda_sim
