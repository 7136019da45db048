#pragma once

#include <cstdint>
#include <vector>

namespace tazmer::engine {

// What the search thread reports: the hits of one or more collected launches of one
// search, or that search's end-of-search marker (finished, no nonces, hash_count 0).
struct CompletedJob {
    bool finished = false;
    std::vector<std::uint64_t> nonces;
    std::uint64_t hash_count = 0;
    std::uint64_t search = 0;
    std::uint32_t lost_hits = 0;
    std::uint32_t store_capacity = 0;
    std::uint32_t launches = 0;
    std::uint64_t launch_time_us = 0;
};

}  // namespace tazmer::engine
