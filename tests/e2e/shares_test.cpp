#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

TEST(EndToEndShares, OneGpuMinesSharesThePoolAccepts) {
    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 1);
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return count_verdict(pool.shares(), "valid") >= 5; },
        60s))
        << miner->err();

    miner->send_signal(SIGINT);
    const auto result = miner->wait(20s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("INFO tazmer_oremill::miner > Found shares: randomness(["));
    EXPECT_THAT(result.err, HasSubstr("INFO tazmer_oremill > goodbye"));

    pool.finish();
    const auto shares = pool.shares();
    EXPECT_GE(count_verdict(shares, "valid"), 5u);
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size()) << pool.process().out();
}

// The pool checks the very bytes the miner hashes: the whole header, here 200 bytes.
TEST(EndToEndShares, LongerHeadersAreMinedWhole) {
    Pool pool({"--target", kShareTarget, "--header-len", "200"});
    auto miner = start_miner(pool.address(), 1);
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return count_verdict(pool.shares(), "valid") >= 5; },
        60s))
        << pool.process().out() << miner->err();
    miner->send_signal(SIGKILL);
    pool.finish();
    const auto shares = pool.shares();
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size()) << pool.process().out();
}

TEST(EndToEndShares, NewWorkMidSearchIsMinedWithItsOwnRequestId) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer, with other runs beside it, a launch outlasts any work interval
    // that keeps this run short.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    Pool pool({"--target", kShareTarget, "--work-interval-ms", work_interval_ms(1500)});
    auto miner = start_miner(pool.address(), 1);
    const auto ids_seen = [&] {
        std::set<std::uint32_t> ids;
        for (const Share& share : pool.shares()) ids.insert(share.mining_request_id);
        return ids;
    };
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return ids_seen().size() >= 3; }, 60s))
        << pool.process().out();
    miner->send_signal(SIGKILL);
    pool.finish();

    // Every share is checked against the header of the id it carries: a share tagged
    // with the wrong work would be invalid.
    const auto shares = pool.shares();
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size()) << pool.process().out();
    // Once a newer job has shares, shares of older jobs are only stragglers from the
    // moment of the switch: the last share belongs to the newest job mined.
    std::uint32_t newest = 0;
    for (const Share& share : shares) newest = std::max(newest, share.mining_request_id);
    EXPECT_EQ(shares.back().mining_request_id, newest);
}

}  // namespace
}  // namespace tazmer::e2e
