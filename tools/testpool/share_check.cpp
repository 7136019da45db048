#include "share_check.hpp"

#include <blake3.h>

#include <algorithm>

namespace tazmer::testpool {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::optional<Digest> parse_target(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    const auto bytes = decode_hex(text);
    if (!bytes) return std::nullopt;
    Digest target{};
    std::copy(bytes->begin(), bytes->end(), target.begin());
    return target;
}

std::optional<std::uint64_t> parse_randomness(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    std::uint64_t nonce = 0;
    for (const char c : text) {
        const bool lower_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!lower_hex) return std::nullopt;
        nonce = nonce << 4 | static_cast<std::uint64_t>(hex_value(c));
    }
    return nonce;
}

std::optional<Digest> share_digest(std::span<const std::uint8_t> header, std::string_view graffiti,
                                   std::uint64_t nonce) {
    if (header.size() < kMinedHeaderLength) return std::nullopt;
    std::array<std::uint8_t, kMinedHeaderLength> mined{};
    std::copy_n(header.begin(), kMinedHeaderLength, mined.begin());
    for (std::size_t i = 0; i < 8; ++i) {
        mined[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    }
    std::fill_n(mined.begin() + kGraffitiOffset, kGraffitiLength, std::uint8_t{0});
    std::copy_n(graffiti.begin(), std::min(graffiti.size(), kGraffitiLength),
                mined.begin() + kGraffitiOffset);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, mined.data(), mined.size());
    Digest digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

bool meets_target(const Digest& digest, const Digest& target) {
    // Lexicographic order of the bytes is the order of the big-endian numbers.
    return !std::lexicographical_compare(target.begin(), target.end(), digest.begin(),
                                         digest.end());
}

}  // namespace tazmer::testpool
