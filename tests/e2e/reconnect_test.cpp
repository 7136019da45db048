#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

// The pool goes away mid-job and a new one comes up on the same port. Shares the GPU
// found in between are held and handed to the new pool after its subscription, with the
// request id of the job they were found for (which the new pool does not know).
TEST(EndToEndReconnect, SharesFoundWhileThePoolIsAwayFollowTheNewSubscription) {
    auto first = std::make_unique<Pool>(
        std::vector<std::string>{"--target", kShareTarget, "--work-interval-ms", "1000"});
    const std::uint16_t port = first->port();
    auto miner = start_miner(first->address(), 1);
    std::uint32_t last_job = 0;
    ASSERT_TRUE(pump_until(
        {miner.get(), &first->process()},
        [&] {
            for (const Share& s : first->shares())
                last_job = std::max(last_job, s.mining_request_id);
            return last_job >= 2;
        },
        60s))
        << first->process().out();
    first->finish();
    ASSERT_TRUE(miner->wait_for_stderr("failed to read message from server", 10s)) << miner->err();
    // The job goes on without a pool for a while (the client retries every 2 seconds).
    pump_until(
        {miner.get()}, [] { return false; }, 2500ms);

    Pool second({"--target", kShareTarget}, port);
    const auto held = [&] {
        std::size_t count = 0;
        for (const Share& s : second.shares()) count += s.mining_request_id >= 2 ? 1 : 0;
        return count;
    };
    const auto fresh = [&] {
        std::size_t count = 0;
        for (const Share& s : second.shares()) count += s.mining_request_id == 1 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(pump_until(
        {miner.get(), &second.process()}, [&] { return held() >= 1 && fresh() >= 1; }, 60s))
        << second.process().out() << miner->err();
    miner->send_signal(SIGKILL);
    second.finish();

    for (const Share& s : second.shares()) {
        if (s.mining_request_id == 1) {
            EXPECT_EQ(s.verdict, "valid") << s.nonce;  // the new pool's own job
        } else {
            EXPECT_EQ(s.verdict, "unknown_work");  // held from the first pool's job
            EXPECT_LE(s.mining_request_id, last_job + 10);
        }
    }
}

}  // namespace
}  // namespace tazmer::e2e
