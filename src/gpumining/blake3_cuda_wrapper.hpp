#pragma once
// The front end's binding to the engine's GPU query.

#include <cstdint>
#include <vector>

#include "gpumining/result.hpp"

namespace tazmer::gpumining {

// The engine's GPU indexes in its order (at most 100); empty when it has none.
Result<std::vector<std::int32_t>> blake3_query_available_gpu();

}  // namespace tazmer::gpumining
