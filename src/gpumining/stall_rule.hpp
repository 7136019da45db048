#pragma once
// When a GPU that has work counts as hung: a launch that never finishes blocks its worker
// inside the engine for good, so only the time since the last finished launch tells.

#include <chrono>
#include <cstdint>

namespace tazmer::gpumining {

struct StallRule {
    // Launches of unexpected length, far beyond what the sizer aims at, are still normal.
    static constexpr std::uint32_t kLaunchesAllowed = 20;

    std::chrono::milliseconds floor{std::chrono::seconds(10)};
    // The first launch of the process may include building the device's program.
    std::chrono::milliseconds first_launch{std::chrono::seconds(120)};

    // How long a GPU with work may go without a finished launch: max(floor, 20 x the
    // expected launch time), and at least first_launch before its first launch.
    std::chrono::steady_clock::duration allowance(bool launched,
                                                  std::chrono::microseconds expected_launch) const;
};

// The rule, with the floor from TAZMER_TEST_GPU_STALL_MS when that holds a positive number
// of milliseconds: tests shorten it, users never set it.
StallRule stall_rule_from_environment();

}  // namespace tazmer::gpumining
