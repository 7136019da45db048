#pragma once
// The front end's binding to the engine's GPU query.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpumining/result.hpp"

namespace tazmer::gpumining {

// The engine's GPU indexes in its order (at most 100); empty when it has none.
Result<std::vector<std::int32_t>> blake3_query_available_gpu();

struct GpuDescription {
    std::string name;
    std::string architecture;  // "8.6", "gfx1030"
    std::string code_path;     // "built-in object", "PTX", "source build", "stand-in"
    std::uint64_t memory_bytes = 0;
    std::string pci_address;  // "0000:03:00.0"; empty when the platform does not report it
};

// What the engine tells of one GPU; empty when it cannot describe it.
std::optional<GpuDescription> blake3_describe_gpu(std::int32_t gpu_index);

}  // namespace tazmer::gpumining
