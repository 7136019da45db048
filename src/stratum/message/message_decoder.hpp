#pragma once

#include <simdjson.h>

#include <string_view>
#include <variant>

#include "stratum/message/stratum_error.hpp"
#include "stratum/message/stratum_message.hpp"

namespace tazmer::stratum {

// Parses one line (without its line feed) and matches it against the six records in
// decoding order. `line` must be followed in memory by simdjson::SIMDJSON_PADDING
// readable bytes.
std::variant<StratumMessage, StratumError> decode_line(simdjson::dom::parser& parser,
                                                       std::string_view line);

}  // namespace tazmer::stratum
