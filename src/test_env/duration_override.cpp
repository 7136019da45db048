/*
 * Reads a positive whole number of milliseconds from an environment variable.
 */
#include "test_env/duration_override.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tazmer {

std::optional<std::chrono::milliseconds> test_duration_override(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    std::int64_t ms = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), ms);
    // Trailing text, a sign, overflow, zero and negative values are all rejected: "250" gives 250
    // ms, while "250ms", "0" and "" give nothing.
    if (error != std::errc{} || end != view.data() + view.size() || ms <= 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace tazmer
