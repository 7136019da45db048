#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "gpumining/channel.hpp"

namespace tazmer::gpumining {

// The engines take at most 1016 header bytes after the 8-byte nonce field.
inline constexpr std::size_t kNonceFieldLength = 8;
inline constexpr std::size_t kMaxHeaderLength = 1024;

namespace command {
struct NewWork {
    std::vector<std::uint8_t> header;  // the whole header, nonce field included
    std::vector<std::uint8_t> target;  // 32 bytes
    // The Miner's own job number, never reused while results of the job may still come.
    std::uint32_t job_number = 0;
};
struct Pause {};
struct Stop {};
}  // namespace command

using Command = std::variant<command::NewWork, command::Pause, command::Stop>;

// Nonces found by one worker in one fetch, with the job number of the work searched.
struct FoundBlock {
    std::vector<std::uint64_t> nonces;
    std::uint32_t job_number = 0;

    bool operator==(const FoundBlock&) const = default;
};

// A found block weighs its nonces, so the channel's bound is a bound on nonces.
template <>
struct ChannelWeight<FoundBlock> {
    static std::uint64_t of(const FoundBlock& block) { return block.nonces.size(); }
    static void keep_first(FoundBlock& block, std::uint64_t units) { block.nonces.resize(units); }
    static bool fold(FoundBlock&, FoundBlock&) { return false; }
};

// Each command replaces the search of the one before, so a newer one takes the place of
// the newest waiting; a waiting Stop is kept, since it ends the worker anyway.
template <>
struct ChannelWeight<Command> {
    static std::uint64_t of(const Command&) { return 1; }
    static void keep_first(Command&, std::uint64_t) {}
    static bool fold(Command& newest_waiting, Command& incoming) {
        if (!std::holds_alternative<command::Stop>(newest_waiting)) {
            newest_waiting = std::move(incoming);
        }
        return true;
    }
};

}  // namespace tazmer::gpumining
