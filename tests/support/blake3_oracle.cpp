/*
 * Computes reference BLAKE3 digests with the official hasher and derives hit decisions, targets
 * and test inputs from them. oracle_hits and cutting_target both build on oracle_digest, and every
 * hit decision goes through one byte-wise comparison.
 */
#include "support/blake3_oracle.hpp"

#include <blake3.h>

#include <algorithm>
#include <cstring>

namespace tazmer::testing {

Digest oracle_digest(std::uint64_t nonce, std::span<const std::uint8_t> tail) {
    std::uint8_t nonce_bytes[8];
    // Stores the most significant byte first: nonce 0x0102 becomes 00 00 00 00 00 00 01 02.
    for (int i = 0; i < 8; ++i) nonce_bytes[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, nonce_bytes, sizeof nonce_bytes);
    blake3_hasher_update(&hasher, tail.data(), tail.size());
    Digest digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

bool oracle_hit(std::uint64_t nonce, std::span<const std::uint8_t> tail, const Digest& target) {
    // memcmp compares unsigned bytes starting from the first one, which is the big-endian order of
    // both 256-bit numbers.
    return std::memcmp(oracle_digest(nonce, tail).data(), target.data(), target.size()) <= 0;
}

std::vector<std::uint64_t> oracle_hits(std::uint64_t first, std::uint64_t count,
                                       std::span<const std::uint8_t> tail, const Digest& target) {
    std::vector<std::uint64_t> hits;
    for (std::uint64_t i = 0; i < count; ++i) {
        // first + i wraps modulo 2^64, so a range that starts at the largest nonce continues at 0.
        if (oracle_hit(first + i, tail, target)) hits.push_back(first + i);
    }
    // Sorting puts wrapped nonces such as 0 before the ones near the top.
    std::sort(hits.begin(), hits.end());
    return hits;
}

Digest cutting_target(std::uint64_t inside, std::span<const std::uint8_t> tail, unsigned variant) {
    switch (variant % 3) {
        case 0:
            return oracle_digest(inside, tail);
        case 1:
            return digest_minus_one(oracle_digest(inside, tail));
        default:
            return oracle_digest(~inside, tail);
    }
}

Digest digest_minus_one(Digest digest) {
    // Subtracts with a borrow from the last byte. A byte that was 0 becomes 0xFF and the borrow
    // moves left, so ...01 00 becomes ...00 FF.
    for (int i = 31; i >= 0 && digest[i]-- == 0; --i) {
    }
    return digest;
}

Digest filled_target(std::uint8_t value) {
    Digest target;
    target.fill(value);
    return target;
}

Bytes pattern_tail(std::size_t length) {
    Bytes tail(length);
    // Tail byte i sits at message offset i + 8, after the nonce.
    for (std::size_t i = 0; i < length; ++i) tail[i] = static_cast<std::uint8_t>((i + 8) % 251);
    return tail;
}

Bytes random_tail(std::size_t length, std::mt19937_64& rng) {
    Bytes tail(length);
    for (auto& byte : tail) byte = static_cast<std::uint8_t>(rng());
    return tail;
}

}  // namespace tazmer::testing
