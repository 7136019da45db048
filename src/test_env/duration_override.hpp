#pragma once
// The durations tests shorten through the environment (TAZMER_TEST_*_MS); users never set
// them. One reader, so every such variable follows the same rule.

#include <chrono>
#include <optional>

namespace tazmer {

// The whole milliseconds in the environment variable `name`; nothing when it is unset or
// not a positive decimal number that fits (no sign, spaces or unit).
std::optional<std::chrono::milliseconds> test_duration_override(const char* name);

}  // namespace tazmer
