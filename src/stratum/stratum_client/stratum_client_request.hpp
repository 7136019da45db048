#pragma once
// What submit and stop hand to the client task over the connection's request queue.

#include <variant>

#include "stratum/message/stratum_message.hpp"

namespace tazmer::stratum {

struct StratumClientMessageRequest {
    StratumMessage message;
};

struct StratumClientExitRequest {};

using StratumClientRequest = std::variant<StratumClientMessageRequest, StratumClientExitRequest>;

}  // namespace tazmer::stratum
