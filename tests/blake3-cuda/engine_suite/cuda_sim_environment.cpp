// The CUDA engine on the stand-in runtime. 8.6 with one multiprocessor: a fresh handle's
// first launch is one wave of 16 blocks of 64 threads, 64 nonces each.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cuda/sim/testing.hpp"
#include "engine_environment.hpp"

namespace tazmer::engine_suite {
namespace {

void use_devices(const char* count) {
    setenv("TAZMER_SIM_DEVICES", count, 1);
    setenv("TAZMER_SIM_COMPUTE", "8.6", 1);
    setenv("TAZMER_SIM_SMS", "1", 1);
    ASSERT_TRUE(cuda_sim::testing::reload_devices()) << "an earlier test leaked a handle";
}

}  // namespace

const EngineTraits& engine_traits() {
    static const EngineTraits traits{
        16 * 64 * 64,
        "stand-in",
        "",
        "No available cuda capable gpus.",
        "invalid device ordinal",
        "invalid argument",
    };
    return traits;
}

void reset_devices() {
    cuda_sim::testing::clear_injected_failures();
    use_devices("2");
}

void hide_devices() {
    use_devices("0");
}

// One failure is enough: this engine ends a search at its first failed launch.
void fail_launches() {
    cuda_sim::testing::inject_failure("cudaLaunchKernel", cudaErrorInvalidValue);
}

void let_launches_run() {
    cuda_sim::testing::clear_injected_failures();
}

// The stand-in refuses to reload while any stream or pinned buffer exists.
void expect_devices_released() {
    EXPECT_TRUE(cuda_sim::testing::reload_devices());
}

}  // namespace tazmer::engine_suite
