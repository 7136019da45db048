#include <gtest/gtest.h>

#include <csignal>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

TEST(EndToEndTwoGpus, EachGpuMinesItsOwnHalfOfTheNonceSpace) {
    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 2);
    const auto halves = [&] {
        std::pair<std::size_t, std::size_t> counts{0, 0};
        for (const Share& share : pool.shares()) {
            (share.nonce < kSecondHalf ? counts.first : counts.second)++;
        }
        return counts;
    };
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return halves().first >= 3 && halves().second >= 3; },
        60s))
        << pool.process().out();
    miner->send_signal(SIGKILL);
    pool.finish();

    const auto shares = pool.shares();
    for (const Share& share : shares) {
        EXPECT_EQ(share.verdict, "valid") << share.nonce;
        // Each worker starts at the beginning of its range and covers a few million
        // nonces here: far from the next range.
        const std::uint64_t offset =
            share.nonce < kSecondHalf ? share.nonce : share.nonce - kSecondHalf;
        EXPECT_LT(offset, 1ull << 40) << share.nonce;
    }
}

}  // namespace
}  // namespace tazmer::e2e
