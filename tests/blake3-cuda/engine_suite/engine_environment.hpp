#pragma once
// What the engine suite needs to know about the engine it is linked with: how to get its
// devices, how to make its launches fail, the size of its first launch and the few texts
// that are the engine's own. One implementation per engine program.

#include <cstdint>
#include <string>

#include "blake3/blake3.h"

namespace tazmer::engine_suite {

// Devices every test starts with.
inline constexpr std::int32_t kDevices = 2;

struct EngineTraits {
    // Nonces of a fresh handle's first launch.
    std::uint64_t first_launch_nonces;
    // describe_gpu's code path for the suite's devices.
    const char* code_path;
    // What prepare_data writes to standard error.
    const char* prepare_output;
    // Part of what the engine logs or prints when it finds no device.
    const char* no_device_explanation;
    // The error a handler for a missing device (index kDevices) is refused with.
    const char* missing_device_error;
    // Part of the end message of a search whose launches failed.
    const char* failed_launch_message;
};

const EngineTraits& engine_traits();

// Fresh devices, kDevices of them, none failing. Called with no handle alive.
void reset_devices();

// The engine finds no device from here until reset_devices().
void hide_devices();

// Launches fail from here until let_launches_run() or reset_devices(): at least as many
// as the engine tries before it gives the search up.
void fail_launches();
void let_launches_run();

// After the last handle is finalized: nothing the engine held on the devices is left.
// Engines whose runtime cannot tell check nothing.
void expect_devices_released();

}  // namespace tazmer::engine_suite
