#pragma once
// Access to the fields that every pool message carries, whatever its kind.

#include <cstdint>
#include <string_view>
#include <variant>

#include "stratum/message/stratum_message.hpp"

namespace tazmer::stratum {

inline std::int64_t id_of(const StratumMessage& message) {
    return std::visit([](const auto& m) { return m.id; }, message);
}

inline std::string_view method_of(const StratumMessage& message) {
    return std::visit([](const auto& m) -> std::string_view { return m.method; }, message);
}

}  // namespace tazmer::stratum
