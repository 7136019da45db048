#include "miner/share_check.hpp"

#include <blake3.h>

#include <algorithm>

namespace tazmer::miner {

Digest share_digest(std::span<const std::uint8_t> header, std::uint64_t nonce) {
    std::array<std::uint8_t, 8> nonce_bytes{};
    for (std::size_t i = 0; i < nonce_bytes.size(); ++i) {
        nonce_bytes[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, nonce_bytes.data(), nonce_bytes.size());
    if (header.size() > nonce_bytes.size()) {
        blake3_hasher_update(&hasher, header.data() + nonce_bytes.size(),
                             header.size() - nonce_bytes.size());
    }
    Digest digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

bool meets_target(const Digest& digest, const std::array<std::uint8_t, 32>& target) {
    return !std::lexicographical_compare(target.begin(), target.end(), digest.begin(),
                                         digest.end());
}

}  // namespace tazmer::miner
