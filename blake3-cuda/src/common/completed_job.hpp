#pragma once

#include <cstdint>
#include <vector>

namespace tazmer::engine {

// What the search thread reports: the hits of one or more collected launches, or the
// end-of-search marker (finished, no nonces, hash_count 0).
struct CompletedJob {
    bool finished = false;
    std::vector<std::uint64_t> nonces;
    std::uint64_t hash_count = 0;
};

}  // namespace tazmer::engine
