#pragma once
// The independent side of the kernel tests: the official BLAKE3 C implementation hashes
// the message as the kernel is meant to build it (nonce big-endian, then the tail), and
// a plain lexicographic comparison decides hits.

#include <blake3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tazmer::test {

using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline Digest oracle_digest(std::uint64_t nonce, const Bytes& tail) {
    Bytes message(8);
    for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    message.insert(message.end(), tail.begin(), tail.end());
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, message.data(), message.size());
    Digest digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

inline bool oracle_hit(const Digest& digest, const Digest& target) {
    return std::memcmp(digest.data(), target.data(), digest.size()) <= 0;
}

// Every nonce of [first, first + count) (wrapping) that the oracle accepts, sorted.
inline std::vector<std::uint64_t> oracle_hits(std::uint64_t first, std::uint64_t count,
                                              const Bytes& tail, const Digest& target) {
    std::vector<std::uint64_t> hits;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (oracle_hit(oracle_digest(first + i, tail), target)) hits.push_back(first + i);
    }
    std::sort(hits.begin(), hits.end());
    return hits;
}

// The 256-bit big-endian number one below (or above) the digest.
inline Digest digest_minus_one(Digest d) {
    for (int i = 31; i >= 0 && d[i]-- == 0; --i) {
    }
    return d;
}

inline Bytes pattern_tail(std::size_t len) {
    Bytes tail(len);
    // The pattern of BLAKE3's own test vectors, offset by the 8 nonce bytes before it.
    for (std::size_t i = 0; i < len; ++i) tail[i] = static_cast<std::uint8_t>((i + 8) % 251);
    return tail;
}

inline Bytes random_tail(std::size_t len, std::mt19937_64& rng) {
    Bytes tail(len);
    for (auto& b : tail) b = static_cast<std::uint8_t>(rng());
    return tail;
}

inline Digest filled_target(std::uint8_t value) {
    Digest t;
    t.fill(value);
    return t;
}

}  // namespace tazmer::test
