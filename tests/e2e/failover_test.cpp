// The miner against test pools that fail in the ways rigs meet: a TLS handshake that never
// completes, a subscription that is never answered, a pool that goes quiet, a primary that
// is down and comes back. The durations are shortened through the TAZMER_TEST_*
// variables, which the miner inherits from this process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
}

class EndToEndFailover : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TAZMER_TEST_RETRY_DELAY_MS", "100", 1);
        ::setenv("TAZMER_TEST_TLS_HANDSHAKE_TIMEOUT_MS", "300", 1);
        ::setenv("TAZMER_TEST_SUBSCRIPTION_TIMEOUT_MS", "300", 1);
        ::setenv("TAZMER_TEST_PRIMARY_PROBE_MS", "500", 1);
    }
    void TearDown() override {
        for (const char* name :
             {"TAZMER_TEST_RETRY_DELAY_MS", "TAZMER_TEST_TLS_HANDSHAKE_TIMEOUT_MS",
              "TAZMER_TEST_SUBSCRIPTION_TIMEOUT_MS", "TAZMER_TEST_PRIMARY_PROBE_MS",
              "TAZMER_TEST_WORK_TIMEOUT_MS"}) {
            ::unsetenv(name);
        }
    }
};

TEST_F(EndToEndFailover, EachTimeoutEndsTheAttemptAndTheRetryFollows) {
    const struct {
        std::string name;
        std::vector<std::string> pool_args;
        std::vector<std::string> miner_args;
        std::string reason;
    } cases[] = {
        {"TLS handshake",
         {"--tls", "--stall-tls-handshake"},
         {"--tls"},
         "timed out (TLS handshake)"},
        {"subscription reply", {"--silent"}, {}, "timed out (subscription reply)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(c.pool_args);
        auto miner = start_miner(pool.address(), 1, c.miner_args);
        ASSERT_TRUE(pump_until(
            {miner.get(), &pool.process()},
            [&] { return pool.process().out().find("connection 3\n") != std::string::npos; }, 20s))
            << miner->err();
        miner->send_signal(SIGKILL);
        // Two attempts have failed by now, the second for the same reason as the first.
        const std::string line = "Connection to pool(" + pool.address() + ") failed: " + c.reason;
        EXPECT_EQ(count(miner->err(), line), 1u) << miner->err();
        EXPECT_EQ(count(miner->err(), "Failed to connect to pool (" + pool.address() + ")"), 1u);
    }
}

TEST_F(EndToEndFailover, AQuietPoolIsLeftAfterTheWorkTimeout) {
    ::setenv("TAZMER_TEST_WORK_TIMEOUT_MS", "1000", 1);
    // One job per connection, then nothing.
    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 1);
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()},
        [&] { return pool.process().out().find("connection 2\n") != std::string::npos; }, 20s))
        << miner->err();
    EXPECT_THAT(miner->err(),
                HasSubstr("WARN tazmer_oremill::stratum::stratum_client > No line from pool(" +
                          pool.address() + ") for 1 s, reconnecting"));
    miner->send_signal(SIGKILL);
}

// The primary is down at start: after three failed attempts the miner mines on the TLS
// backup; once the primary is up, a probe finds it and the miner moves back. No share
// found for one pool's work reaches the other.
TEST_F(EndToEndFailover, BackupTakesOverAndThePrimaryIsTakenBack) {
    std::uint16_t primary_port = 0;
    {
        Pool reserve({});
        primary_port = reserve.port();
        reserve.finish();
    }
    const std::string primary = "127.0.0.1:" + std::to_string(primary_port);
    Pool backup({"--tls", "--target", kShareTarget});
    auto miner = start_miner(primary, 1, {"--backup_pool", "tls://" + backup.address()});
    ASSERT_TRUE(pump_until(
        {miner.get(), &backup.process()}, [&] { return backup.shares().size() >= 2; }, 60s))
        << miner->err();
    EXPECT_THAT(miner->err(),
                HasSubstr("Connection to pool(" + primary + ") failed: connection refused"));
    EXPECT_THAT(miner->err(), HasSubstr("Switching to pool(" + backup.address() + ")"));
    EXPECT_THAT(miner->err(), HasSubstr("TLS certificates are not verified; --tls_verify or "
                                        "--tls_fingerprint checks them"));

    Pool primary_pool({"--target", kShareTarget}, primary_port);
    ASSERT_TRUE(pump_until(
        {miner.get(), &backup.process(), &primary_pool.process()},
        [&] { return primary_pool.shares().size() >= 2; }, 60s))
        << miner->err();
    EXPECT_THAT(miner->err(), HasSubstr("Switching to pool(" + primary + ")"));
    miner->send_signal(SIGKILL);
    primary_pool.finish();
    backup.finish();
    for (const Share& share : backup.shares()) EXPECT_EQ(share.verdict, "valid") << share.nonce;
    for (const Share& share : primary_pool.shares()) {
        EXPECT_EQ(share.verdict, "valid") << share.nonce;
    }
}

}  // namespace
}  // namespace tazmer::e2e
