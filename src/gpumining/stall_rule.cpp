#include "gpumining/stall_rule.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tazmer::gpumining {

std::chrono::steady_clock::duration StallRule::allowance(
    bool launched, std::chrono::microseconds expected_launch) const {
    std::chrono::steady_clock::duration allowed =
        std::max<std::chrono::steady_clock::duration>(floor, expected_launch * kLaunchesAllowed);
    if (!launched) allowed = std::max<std::chrono::steady_clock::duration>(allowed, first_launch);
    return allowed;
}

StallRule stall_rule_from_environment() {
    StallRule rule;
    const char* text = std::getenv("TAZMER_TEST_GPU_STALL_MS");
    if (text == nullptr) return rule;
    const std::string_view view(text);
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), ms);
    if (ec == std::errc{} && end == view.data() + view.size() && ms > 0) {
        rule.floor = std::chrono::milliseconds(ms);
    }
    return rule;
}

}  // namespace tazmer::gpumining
