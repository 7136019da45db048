/*
 * Works out how long a GPU with work may go without a finished launch before it counts as hung,
 * and builds that rule with only its floor optionally taken from the test environment.
 */
#include "gpumining/stall_rule.hpp"

#include <algorithm>

#include "test_env/duration_override.hpp"

namespace tazmer::gpumining {

std::chrono::steady_clock::duration StallRule::allowance(
    bool launched, std::chrono::microseconds expected_launch) const {
    // Twenty expected launches, but never under the floor: with the 10 s floor, 200 ms gives
    // max(10 s, 4 s) = 10 s and 1 s gives 20 s.
    std::chrono::steady_clock::duration allowed =
        std::max<std::chrono::steady_clock::duration>(floor, expected_launch * kLaunchesAllowed);
    if (!launched) allowed = std::max<std::chrono::steady_clock::duration>(allowed, first_launch);
    return allowed;
}

StallRule stall_rule_from_environment() {
    StallRule rule;
    if (const auto floor = test_duration_override("TAZMER_TEST_GPU_STALL_MS")) rule.floor = *floor;
    return rule;
}

}  // namespace tazmer::gpumining
