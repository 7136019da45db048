#pragma once
// The CPU's own verdict on a nonce a GPU reported: the header the GPU searched, with the
// nonce big-endian in bytes 0..7, hashed by the official BLAKE3 C code and compared with
// the job's target as big-endian numbers. A GPU that reports a nonce failing this is
// faulty (overclock, bad memory, a broken driver); its results must not reach the pool.

#include <array>
#include <cstdint>
#include <span>

namespace tazmer::miner {

using Digest = std::array<std::uint8_t, 32>;

Digest share_digest(std::span<const std::uint8_t> header, std::uint64_t nonce);

// Lexicographic order of the bytes is the order of the big-endian numbers.
bool meets_target(const Digest& digest, const std::array<std::uint8_t, 32>& target);

}  // namespace tazmer::miner
