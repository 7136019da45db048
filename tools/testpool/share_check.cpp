/*
 * Parses a target and a nonce from hex, builds the hashed header with the nonce and graffiti in
 * place, and hashes it with BLAKE3. The resulting digest is then compared with the target.
 */
#include "share_check.hpp"

#include <blake3.h>

#include <algorithm>

namespace tazmer::testpool {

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
    // The miner writes lower case only; anything else is not its share.
    if (text.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    const auto bytes = decode_hex(text);
    std::uint64_t nonce = 0;
    // Big-endian: 0000000000000102 gives 258.
    for (const std::uint8_t byte : *bytes) nonce = nonce << 8 | byte;
    return nonce;
}

std::optional<Digest> share_digest(std::span<const std::uint8_t> header, std::string_view graffiti,
                                   std::uint64_t nonce) {
    if (header.size() < kMinHeaderLength) return std::nullopt;
    std::vector<std::uint8_t> mined(header.begin(), header.end());
    for (std::size_t i = 0; i < 8; ++i) {
        // Writes the nonce big-endian into bytes 0..7, over whatever the header held there.
        mined[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    }
    std::fill_n(mined.begin() + kGraffitiOffset, kGraffitiLength, std::uint8_t{0});
    // A graffiti longer than 32 bytes is cut; a shorter one leaves the rest of the field zero.
    std::copy_n(graffiti.begin(), std::min(graffiti.size(), kGraffitiLength),
                mined.begin() + kGraffitiOffset);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, mined.data(), mined.size());
    Digest digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

// A digest equal to the target still meets it: the test fails only when the target sorts before
// the digest.
bool meets_target(const Digest& digest, const Digest& target) {
    // Lexicographic order of the bytes is the order of the big-endian numbers.
    return !std::lexicographical_compare(target.begin(), target.end(), digest.begin(),
                                         digest.end());
}

}  // namespace tazmer::testpool
