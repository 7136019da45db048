#pragma once
// The hexadecimal text of the pool's messages. A module of its own, below the miner, so the
// test pool shares the codec without linking the miner.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tazmer::hex {

// Two digits per byte, either letter case. Empty on an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Lower-case digits, two per byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// A nonce as the pool wants it: its big-endian bytes as 16 lower-case digits.
std::string randomness_text(std::uint64_t nonce);

}  // namespace tazmer::hex
