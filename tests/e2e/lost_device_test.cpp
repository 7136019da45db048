// A GPU lost while mining (the stand-in's TAZMER_SIM_LOSE_DEVICE): reported down once,
// and the other GPU keeps finding valid shares.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

// Counts each place `what` occurs in `text`, overlapping ones included, because every search
// resumes one character past the last match: "aa" in "aaa" counts 2.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(EndToEndLostDevice, TheOtherGpuMinesOnAndTheLostOneIsReportedDownOnce) {
    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 2, {}, {{"TAZMER_SIM_LOSE_DEVICE", "1:6l"}});
    // Valid shares whose nonce lies below kSecondHalf, the nonce range GPU 0 mines, so they show
    // GPU 0 at work apart from device 1.
    const auto first_half_valid = [&] {
        std::size_t count = 0;
        for (const Share& share : pool.shares()) {
            if (share.nonce < kSecondHalf && share.verdict == "valid") ++count;
        }
        return count;
    };
    // Lost at a launch count, not a time, so however loaded the machine, device 1 mines
    // a little before it is lost.
    const auto settled = [&] {
        // Either the loss was reported or device 1 failed while being set up; the next assertion
        // tells the two apart.
        return miner->err().find("GPU 1 is down: ") != std::string::npos ||
               miner->err().find("Failed to create blake3 handler.") != std::string::npos;
    };
    ASSERT_TRUE(pump_until({miner.get(), &pool.process()}, settled, 60s)) << miner->err();
    ASSERT_EQ(miner->err().find("Failed to create blake3 handler."), std::string::npos)
        << "device 1 was lost before it started\n"
        << miner->err();
    // Counted after the loss is reported, so three more shares prove GPU 0 kept finding them after
    // device 1 went down.
    const std::size_t before = first_half_valid();
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return first_half_valid() >= before + 3; }, 60s))
        << "GPU 0 stopped finding shares after GPU 1 was lost\n"
        << miner->err();
    // The test needs no orderly shutdown, only the log and shares already written, so the miner is
    // killed and reaped before the pool is finished.
    miner->send_signal(SIGKILL);
    miner->wait(10s);
    pool.finish();

    const std::string& err = miner->err();
    // Exactly one "is down" line over the whole run: the loss is reported once.
    EXPECT_EQ(count_of(err, " is down: "), 1u) << err;
    EXPECT_THAT(err, ::testing::HasSubstr("ERROR tazmer_oremill::gpumining > GPU 1 is down: the "
                                          "device reported an error it keeps until the process "
                                          "ends: unspecified launch failure"));
    EXPECT_EQ(err.find("Every GPU is down"), std::string::npos);
    for (const Share& share : pool.shares()) EXPECT_EQ(share.verdict, "valid") << share.nonce;
}

}  // namespace
}  // namespace tazmer::e2e
