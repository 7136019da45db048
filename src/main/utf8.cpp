/*
 * Validates UTF-8 by passing the bytes to simdjson's validator.
 */
#include "main/utf8.hpp"

#include <simdjson.h>

namespace tazmer {

bool is_valid_utf8(std::string_view text) {
    return simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace tazmer
