// The miner ends with status 3 when its GPUs are down, so a service manager restarts it:
// when every GPU is lost, or when any is and --exit_on_gpu_down is given; with status 1
// when no GPU could be started. No share is needed, so this also runs under
// ThreadSanitizer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

TEST(EndToEndGpuDown, MinerExitsWhenItsGpusAreDownOrNoneStarted) {
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* what;
        Env env;
        std::vector<std::string> args;
        int status;
        const char* line;
        const char* why = "";  // the down line's reason
        // A hung launch is noticed after twenty launch times: seconds each under the
        // sanitizers.
        bool full_speed_only = false;
    };
    const Case cases[] = {
        {"every GPU lost",
         {{"TAZMER_SIM_LOSE_DEVICE", "0:4l,1:6l"}},
         {},
         3,
         "ERROR tazmer_oremill::miner > Every GPU is down, exiting"},
        {"one lost with --exit_on_gpu_down",
         {{"TAZMER_SIM_LOSE_DEVICE", "1:4l"}},
         {"--exit_on_gpu_down"},
         3,
         "ERROR tazmer_oremill::miner > A GPU is down and --exit_on_gpu_down is set, exiting"},
        // Its worker stays stuck in the hung launch: the exit must not wait for it.
        {"one hung with --exit_on_gpu_down",
         {{"TAZMER_SIM_HANG_DEVICE", "1:3"}, {"TAZMER_TEST_GPU_STALL_MS", "2000"}},
         {"--exit_on_gpu_down"},
         3,
         "ERROR tazmer_oremill::miner > A GPU is down and --exit_on_gpu_down is set, exiting",
         "GPU 1 is down: no launch finished for ",
         true},
        // Lost before its engine could be created: mining cannot begin at all.
        {"none could start",
         {{"TAZMER_SIM_LOSE_DEVICE", "0:0,1:0"}},
         {},
         1,
         "ERROR tazmer_oremill::miner > No GPU could be started, exiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.full_speed_only && std::getenv("TAZMER_E2E_SANITIZED") != nullptr) continue;
        Pool pool({"--target", kShareTarget});
        auto miner = start_miner(pool.address(), 2, c.args, c.env);
        const testing::ProcessResult result = miner->wait(60s);
        pool.finish();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, c.status) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.line));
        EXPECT_THAT(result.err, HasSubstr(c.why));
    }
}

// Losing one of two GPUs alone does not end the miner.
TEST(EndToEndGpuDown, OneLostGpuOfTwoKeepsTheMinerRunning) {
    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 2, {}, {{"TAZMER_SIM_LOSE_DEVICE", "1:4l"}});
    ASSERT_TRUE(miner->wait_for_stderr("GPU 1 is down: ", 60s)) << miner->err();
    // Shares found after the loss: the miner did not end.
    const std::size_t before = count_verdict(pool.shares(), "valid");
    EXPECT_TRUE(pump_until(
        {miner.get(), &pool.process()},
        [&] { return count_verdict(pool.shares(), "valid") >= before + 2; }, 60s))
        << "the miner ended or stopped mining: " << miner->err();
    pool.finish();
}

}  // namespace
}  // namespace tazmer::e2e
