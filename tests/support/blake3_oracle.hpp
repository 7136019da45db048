#pragma once
// The independent side of every hashing test: the official BLAKE3 C implementation hashes
// the message as a miner builds it (the nonce big-endian, then the rest of the header),
// and a plain big-endian comparison with the target decides hits. Nothing here shares
// code with the kernels or the checks it judges.

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tazmer::testing {

using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

Digest oracle_digest(std::uint64_t nonce, std::span<const std::uint8_t> tail);

// A hit: the digest, read as a big-endian number, is at or below the target.
bool oracle_hit(std::uint64_t nonce, std::span<const std::uint8_t> tail, const Digest& target);

// Every hit of [first, first + count), wrapping past the largest nonce, in ascending order.
std::vector<std::uint64_t> oracle_hits(std::uint64_t first, std::uint64_t count,
                                       std::span<const std::uint8_t> tail, const Digest& target);

// A target that cuts through the digests around `inside`, by `variant` modulo 3: the digest
// of `inside` itself (a hit), one below it (a miss that ties on the leading bytes),
// or the digest of an unrelated nonce (an arbitrary cut).
Digest cutting_target(std::uint64_t inside, std::span<const std::uint8_t> tail, unsigned variant);

// The 256-bit big-endian number one below the digest.
Digest digest_minus_one(Digest digest);

Digest filled_target(std::uint8_t value);

// The pattern of BLAKE3's own test vectors, offset by the 8 nonce bytes before the tail.
Bytes pattern_tail(std::size_t length);

Bytes random_tail(std::size_t length, std::mt19937_64& rng);

}  // namespace tazmer::testing
