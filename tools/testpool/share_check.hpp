#pragma once
// Checks a submitted share the way the miner finds it: the whole header (at least 180
// bytes) with the connection's graffiti at bytes 148..179 and the nonce, big-endian, at
// bytes 0..7, hashed with BLAKE3 and compared, as big-endian numbers, with the target.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hex/hex.hpp"

namespace tazmer::testpool {

inline constexpr std::size_t kMinHeaderLength = 180;
inline constexpr std::size_t kGraffitiOffset = 148;
inline constexpr std::size_t kGraffitiLength = 32;

using Digest = std::array<std::uint8_t, 32>;

// The miner's own hex codec: the pool's independence lies in its BLAKE3, not in hex.
using hex::decode_hex;
using hex::encode_hex;

// Exactly 64 hexadecimal digits.
std::optional<Digest> parse_target(std::string_view text);

// Exactly 16 lowercase hexadecimal digits, as the miner writes them.
std::optional<std::uint64_t> parse_randomness(std::string_view text);

// Empty when the header is shorter than any the miner takes.
std::optional<Digest> share_digest(std::span<const std::uint8_t> header, std::string_view graffiti,
                                   std::uint64_t nonce);

bool meets_target(const Digest& digest, const Digest& target);

}  // namespace tazmer::testpool
