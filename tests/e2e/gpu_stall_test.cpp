// A GPU whose launch never finishes (the stand-in's TAZMER_SIM_HANG_DEVICE) holds its
// worker inside the engine for good. The watchdog takes that GPU down, the other GPU keeps
// producing valid shares, and the shutdown still ends within its grace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

std::size_t valid_shares_of_gpu_0(const Pool& pool) {
    std::size_t count = 0;
    for (const Share& share : pool.shares()) {
        if (share.verdict == "valid" && share.nonce < kSecondHalf) ++count;
    }
    return count;
}

TEST(EndToEndGpuStall, AHungGpuGoesDownAndTheOtherKeepsProducingValidShares) {
    Pool pool({"--target", kShareTarget});
    auto miner =
        start_miner(pool.address(), 2, {},
                    {{"TAZMER_SIM_HANG_DEVICE", "1:5"}, {"TAZMER_TEST_GPU_STALL_MS", "3000"}});
    ASSERT_TRUE(miner->wait_for_stderr("GPU 1 is down: no launch finished for ", 90s))
        << miner->err();
    const std::size_t before = valid_shares_of_gpu_0(pool);
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return valid_shares_of_gpu_0(pool) >= before + 3; },
        90s))
        << pool.process().out() << miner->err();

    const auto shutdown = interrupt(*miner);
    pool.finish();
    EXPECT_EQ(shutdown.result.exit_status, 0) << shutdown.result.err;
    EXPECT_THAT(shutdown.result.err, HasSubstr("INFO tazmer_oremill > goodbye"));
    // The grace, and nothing waits for the worker stuck in the hung launch.
    EXPECT_LT(shutdown.took, shutdown_grace() + 3s);
    EXPECT_EQ(occurrences(shutdown.result.err, " is down: "), 1u) << shutdown.result.err;
    const auto shares = pool.shares();
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size()) << pool.process().out();
}

}  // namespace
}  // namespace tazmer::e2e
