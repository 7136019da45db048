/*
 * Encodes and decodes the pool's hexadecimal text; decoding gives up on the whole text at an odd
 * length or the first bad digit, so a caller never gets a partial result.
 */
#include "hex/hex.hpp"

#include <fmt/format.h>

namespace tazmer::hex {
namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a non-hex character; decode_hex checks for it on both digits of a pair.
    return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    // Checked first, so the loop can read text[2 * i + 1] for every byte; an empty text passes and
    // decodes to an empty vector.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = digit_value(text[2 * i]);
        const int low = digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high nibble: "a5" gives 10 << 4 | 5 = 0xa5.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xf]);
    }
    return text;
}

std::string randomness_text(std::uint64_t nonce) {
    // Zero-padded to 16 digits, most significant first, which is big-endian byte order: 0x1234
    // gives "0000000000001234".
    return fmt::format("{:016x}", nonce);
}

}  // namespace tazmer::hex
