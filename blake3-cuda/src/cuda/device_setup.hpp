#pragma once
// Opening one CUDA device for searching: made current with the flags the engine relies on,
// and the search kernel built for its compute capability chosen. Raises std::runtime_error
// with the runtime's text.

#include <cstdint>

#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda {

// Makes device `index` current for the calling thread, with mapped pinned memory and
// blocking synchronisation, and returns the search kernel for its compute capability.
const SearchKernelDescription& open_device(std::int32_t index);

}  // namespace tazmer::cuda
