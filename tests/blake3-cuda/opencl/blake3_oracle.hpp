#pragma once
// The hit rule computed with the official BLAKE3 implementation: the nonce big-endian in
// front of the header tail, and a digest at or below the target, both read big-endian.

#include <blake3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace tazmer::opencl::testing {

inline bool oracle_hit(std::uint64_t nonce, const std::vector<std::uint8_t>& tail,
                       const std::array<std::uint8_t, 32>& target) {
    std::uint8_t nonce_bytes[8];
    for (int i = 0; i < 8; ++i) {
        nonce_bytes[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, nonce_bytes, sizeof(nonce_bytes));
    blake3_hasher_update(&hasher, tail.data(), tail.size());
    std::uint8_t digest[32];
    blake3_hasher_finalize(&hasher, digest, sizeof(digest));
    return std::memcmp(digest, target.data(), target.size()) <= 0;
}

// Every hit in [first, first + count).
inline std::set<std::uint64_t> oracle_hits(std::uint64_t first, std::uint64_t count,
                                           const std::vector<std::uint8_t>& tail,
                                           const std::array<std::uint8_t, 32>& target) {
    std::set<std::uint64_t> hits;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (oracle_hit(first + i, tail, target)) {
            hits.insert(first + i);
        }
    }
    return hits;
}

}  // namespace tazmer::opencl::testing
