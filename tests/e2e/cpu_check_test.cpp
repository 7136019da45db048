// A GPU that reports wrong nonces: every result is checked on the CPU before it goes to
// the pool, so the pool never sees the lie, and the miner blames the right GPU.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

// The last "GPU K [NAME]: ..." figures line of GPU `gpu`, or "" when there is none.
std::string last_gpu_line(const std::string& log, int gpu) {
    const std::regex line("GPU " + std::to_string(gpu) +
                          " \\[Simulated GPU [0-9]+ \\(sm_86\\)\\]: \\[5s\\] [^\\n]*");
    std::string last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        last = it->str();
    }
    return last;
}

TEST(EndToEndCpuCheck, ResultsOfALyingGpuNeverReachThePoolAndAreCountedOnIt) {
    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 2, {},
                             {{"TAZMER_SIM_CORRUPT", "1:2"}, {"TAZMER_TEST_GPU_LINES_MS", "1000"}});
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()},
        [&] {
            return count_verdict(pool.shares(), "valid") >= 6 &&
                   miner->err().find("failed the CPU check") != std::string::npos &&
                   last_gpu_line(miner->err(), 1).find("hw errors 0") == std::string::npos &&
                   !last_gpu_line(miner->err(), 1).empty();
        },
        90s))
        << miner->err();
    const auto shutdown = interrupt(*miner);
    pool.finish();

    const auto shares = pool.shares();
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size()) << pool.process().out();
    const std::string& log = shutdown.result.err;
    EXPECT_THAT(log, HasSubstr("WARN tazmer_oremill::miner > GPU 1 [Simulated GPU 1 (sm_86)]: "));
    EXPECT_FALSE(std::regex_search(log, std::regex("GPU 0 \\[[^\\]]*\\]: [0-9]+ results failed")));
    EXPECT_TRUE(std::regex_search(last_gpu_line(log, 0),
                                  std::regex("shares [0-9]+, hw errors 0, bus 0000:00:00.0$")))
        << last_gpu_line(log, 0);
    EXPECT_TRUE(std::regex_search(last_gpu_line(log, 1),
                                  std::regex("hw errors [1-9][0-9]*, bus 0000:01:00.0$")))
        << last_gpu_line(log, 1);
    EXPECT_THAT(log, ::testing::Not(HasSubstr("GPU 2 [")));
    // Every second result bad: never ten in a row, so it mines on.
    EXPECT_THAT(log, ::testing::Not(HasSubstr(" is down: ")));
}

// A GPU all of whose results are wrong burns power for nothing: after ten in a row it is
// down, and the other GPU mines on.
TEST(EndToEndCpuCheck, AGpuWhoseResultsAllFailIsTakenDown) {
    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 2, {}, {{"TAZMER_SIM_CORRUPT", "1:1"}});
    ASSERT_TRUE(miner->wait_for_stderr(
        "ERROR tazmer_oremill::gpumining > GPU 1 is down: its results fail the CPU check", 120s))
        << miner->err();
    const std::size_t before = count_verdict(pool.shares(), "valid");
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()},
        [&] { return count_verdict(pool.shares(), "valid") >= before + 3; }, 90s))
        << miner->err();
    const auto shutdown = interrupt(*miner);
    pool.finish();
    EXPECT_EQ(shutdown.result.exit_status, 0) << shutdown.result.err;
    const auto shares = pool.shares();
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size()) << pool.process().out();
    for (const Share& share : shares) EXPECT_LT(share.nonce, kSecondHalf) << "a share of GPU 1";
}

}  // namespace
}  // namespace tazmer::e2e
