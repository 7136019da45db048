/*
 * Wraps the engine's C query functions in C++ types. It returns the list of GPU indexes, and it
 * builds a GpuDescription by copying fixed-size text buffers into strings.
 */
#include "gpumining/blake3_cuda_wrapper.hpp"

#include <algorithm>
#include <array>

#include "blake3/blake3.h"

namespace tazmer::gpumining {

Result<std::vector<std::int32_t>> blake3_query_available_gpu() {
    constexpr std::int32_t kMaxGpus = 100;
    std::array<std::int32_t, kMaxGpus> indexes{};
    std::int32_t count = 0;
    if (!query_available_gpu(indexes.data(), &count, kMaxGpus)) {
        return Result<std::vector<std::int32_t>>::failure(
            "Can not get indexes of cuda-capable GPUs.");
    }
    // The count the engine reports is clamped to 0..100 before it is used as a length. For
    // example, 120 keeps 100 indexes and -1 keeps none.
    const auto taken = static_cast<std::size_t>(std::clamp(count, 0, kMaxGpus));
    return std::vector<std::int32_t>(indexes.begin(), indexes.begin() + taken);
}

std::optional<GpuDescription> blake3_describe_gpu(std::int32_t gpu_index) {
    constexpr std::uint32_t kTextCapacity = 256;
    std::array<char, kTextCapacity> name{};
    std::array<char, kTextCapacity> architecture{};
    std::array<char, kTextCapacity> code_path{};
    GpuDescription description;
    // The three text buffers start zeroed and are each passed with the same 256-byte capacity.
    if (!describe_gpu(gpu_index, name.data(), architecture.data(), code_path.data(), kTextCapacity,
                      &description.memory_bytes)) {
        return std::nullopt;
    }
    description.name = name.data();
    description.architecture = architecture.data();
    description.code_path = code_path.data();
    std::array<char, kTextCapacity> pci_address{};
    // If the PCI query fails, pci_address stays empty and the rest of the description is still
    // returned.
    if (gpu_pci_address(gpu_index, pci_address.data(), kTextCapacity)) {
        description.pci_address = pci_address.data();
    }
    return description;
}

}  // namespace tazmer::gpumining
