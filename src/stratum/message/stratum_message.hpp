/*
 * Holds the plain values that the codec reads and writes. Five body structs each sit inside a
 * message next to an integer id and the method text, and one message has no body at all. Every
 * struct compares member by member through a defaulted ==. The integer width of each field sets
 * the range the decoder accepts for it.
 */
#pragma once
// The pool messages: six plain value records in a closed variant. The order of the
// alternatives is the order in which decoding tries them, and is part of the format.

#include <cstdint>
#include <string>
#include <variant>

namespace tazmer::stratum {

struct MiningSubscribeBody {
    // Defaults to 1, the same version the client puts in its subscription.
    std::int64_t version = 1;
    std::string name;
    std::string publicAddress;
    bool operator==(const MiningSubscribeBody&) const = default;
};

struct MiningSubscribedBody {
    std::uint64_t clientId = 0;
    std::string graffiti;
    bool operator==(const MiningSubscribedBody&) const = default;
};

struct MiningSetTargetBody {
    std::string target;
    bool operator==(const MiningSetTargetBody&) const = default;
};

struct MiningNotifyBody {
    // 32 bits wide, so the decoder rejects a larger id rather than truncating it to fit.
    std::uint32_t miningRequestId = 0;
    std::string header;
    bool operator==(const MiningNotifyBody&) const = default;
};

struct MiningSubmitBody {
    std::uint32_t miningRequestId = 0;
    std::string randomness;
    bool operator==(const MiningSubmitBody&) const = default;
};

struct MiningSubscribeMessage {
    std::int64_t id = 0;
    std::string method;
    MiningSubscribeBody body;
    bool operator==(const MiningSubscribeMessage&) const = default;
};

struct MiningSubscribedMessage {
    std::int64_t id = 0;
    std::string method;
    MiningSubscribedBody body;
    bool operator==(const MiningSubscribedMessage&) const = default;
};

struct MiningSetTargetMessage {
    std::int64_t id = 0;
    std::string method;
    MiningSetTargetBody body;
    bool operator==(const MiningSetTargetMessage&) const = default;
};

struct MiningNotifyMessage {
    std::int64_t id = 0;
    std::string method;
    MiningNotifyBody body;
    bool operator==(const MiningNotifyMessage&) const = default;
};

struct MiningSubmitMessage {
    std::int64_t id = 0;
    std::string method;
    MiningSubmitBody body;
    bool operator==(const MiningSubmitMessage&) const = default;
};

// Having no body, it matches any object with an integer id and a string method. That is why it
// must stay the last alternative.
struct MiningWaitForWorkMessage {
    std::int64_t id = 0;
    std::string method;
    bool operator==(const MiningWaitForWorkMessage&) const = default;
};

using StratumMessage =
    std::variant<MiningSubscribeMessage, MiningSubscribedMessage, MiningSetTargetMessage,
                 MiningNotifyMessage, MiningSubmitMessage, MiningWaitForWorkMessage>;

}  // namespace tazmer::stratum
