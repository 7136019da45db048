// How the client heals itself: time limits on every step of a connection, the work
// timeout, failure reasons, backup pools and the return to the primary. Durations are
// shortened through the configuration, so nothing here waits the real ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "client_test_support.hpp"

namespace tazmer::stratum::testing {
namespace {

using ::testing::HasSubstr;

StratumClientConfig quick_config(std::vector<std::string> pools,
                                 PoolAddress::Scheme scheme = PoolAddress::Scheme::kTcp) {
    auto config = config_for(pools.front());
    config.pools.clear();
    for (const auto& pool : pools) config.pools.push_back(pool_at(pool, scheme));
    config.timings.connect = 300ms;
    config.timings.tls_handshake = 300ms;
    config.timings.subscription_reply = 300ms;
    config.timings.retry_delay = 50ms;
    config.timings.primary_probe_interval = 200ms;
    return config;
}

// Accepts the client's next connection and reads its subscribe line.
std::optional<PoolPeer> accept_subscriber(ScriptedPool& pool) {
    auto peer = pool.accept();
    if (!peer || !peer->read_line()) return std::nullopt;
    return peer;
}

// Accepts the client's next connection and answers its subscribe.
std::optional<PoolPeer> accept_and_subscribe(ScriptedPool& pool) {
    auto peer = accept_subscriber(pool);
    if (peer) peer->send(kSubscribed);
    return peer;
}

std::string failed_line(const std::string& pool, const std::string& reason) {
    return "Connection to pool(" + pool + ") failed: " + reason;
}

TEST(StratumClientFailoverTest, EachStepTimesOutAndTheRetryFollows) {
    FullBacklogListener no_answer_to_connect;
    ASSERT_TRUE(no_answer_to_connect.filled());
    ScriptedPool silent;
    const struct {
        std::string pool;
        PoolAddress::Scheme scheme;
        std::string reason;
    } cases[] = {
        {no_answer_to_connect.address(), PoolAddress::Scheme::kTcp, "timed out (connect)"},
        {silent.address(), PoolAddress::Scheme::kTls, "timed out (TLS handshake)"},
        {silent.address(), PoolAddress::Scheme::kTcp, "timed out (subscription reply)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        LogCapture::instance().clear();
        ClientHarness harness(quick_config({c.pool}, c.scheme));
        harness.run(harness.client().start());
        // Three attempts, each ended by its limit, with one line for the unchanged reason.
        EXPECT_TRUE(eventually([&] { return harness.client().counters().reconnects >= 2; }));
        EXPECT_EQ(LogCapture::instance().count(failed_line(c.pool, c.reason)), 1u);
        EXPECT_EQ(LogCapture::instance().count("Connection to pool("), 1u);
        EXPECT_EQ(LogCapture::instance().count("Failed to connect to pool (" + c.pool + ")"), 1u);
        // Only the subscription step comes after a successful connect.
        EXPECT_EQ(LogCapture::instance().count("Connect pool success") > 0,
                  c.reason == "timed out (subscription reply)");
        harness.run(harness.client().stop());
        EXPECT_TRUE(eventually([&] { return !harness.client().running(); }));
    }
}

TEST(StratumClientFailoverTest, LogsTheReasonWhenItChanges) {
    ScriptedPool pool;
    LogCapture::instance().clear();
    ClientHarness harness(quick_config({pool.address()}));
    harness.run(harness.client().start());

    // Closed before a reply twice, then a reply that is not a subscription twice.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto peer = accept_subscriber(pool);
        ASSERT_TRUE(peer);
        if (attempt >= 2) peer->send(kNotify);
        peer->close();
    }
    // Accepted: the next failure logs its reason again even if it was seen before.
    auto peer = accept_subscriber(pool);
    ASSERT_TRUE(peer);
    peer->send(kSubscribed);
    ASSERT_TRUE(eventually([&] { return harness.client().connected(); }));
    ASSERT_TRUE(LogCapture::instance().wait_for(
        failed_line(pool.address(), "unexpected reply to the subscription: mining.notify")));
    std::vector<std::string> reasons;
    for (const auto& record : LogCapture::instance().lines()) {
        if (record.message.starts_with("Connection to pool(")) {
            EXPECT_EQ(record.level, spdlog::level::info);
            reasons.push_back(record.message);
        }
    }
    EXPECT_THAT(
        reasons,
        ::testing::ElementsAre(
            failed_line(pool.address(), "subscription refused: the pool closed the connection"),
            failed_line(pool.address(), "unexpected reply to the subscription: mining.notify")));
    // A single pool is never switched away from, however often it fails.
    EXPECT_EQ(harness.client().counters().pool_switches, 0u);
    EXPECT_EQ(harness.client().counters().reconnects, 4u);
}

TEST(StratumClientFailoverTest, WorkTimeoutEndsAConnectionWithoutLines) {
    ScriptedPool pool;
    LogCapture::instance().clear();
    auto config = quick_config({pool.address()});
    config.work_timeout = 300ms;
    ClientHarness harness(config);
    harness.run(harness.client().start());
    auto peer = accept_and_subscribe(pool);
    ASSERT_TRUE(peer);

    // Any line keeps the connection alive.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(100ms);
        peer->send(kTarget);
    }
    EXPECT_EQ(LogCapture::instance().count("No line from pool"), 0u);
    EXPECT_TRUE(harness.client().connected());

    EXPECT_TRUE(peer->wait_closed());
    EXPECT_EQ(LogCapture::instance().count("No line from pool(" + pool.address() +
                                           ") for 0.3 s, reconnecting"),
              1u);
    EXPECT_TRUE(accept_subscriber(pool));
}

TEST(StratumClientFailoverTest, BackupTakesOverAfterThreeFailuresAndThePrimaryComesBack) {
    auto primary = std::make_optional<ScriptedPool>();
    ScriptedPool backup;
    const std::string primary_address = primary->address();
    const std::uint16_t primary_port = primary->port();
    LogCapture::instance().clear();
    ClientHarness harness(quick_config({primary_address, backup.address()}));
    StratumClient& client = harness.client();
    auto miner = std::make_shared<RecordingMiner>();
    harness.run(client.set_miner(miner));
    harness.run(client.start());

    // A refusal, then two connections that subscribe and end at once: all three count.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto peer = accept_subscriber(*primary);
        ASSERT_TRUE(peer);
        if (attempt > 0) {
            peer->send(kSubscribed);
            ASSERT_TRUE(eventually([&] { return client.connected(); }));
        }
        peer->close();
    }
    EXPECT_TRUE(LogCapture::instance().wait_for(
        failed_line(primary_address, "the connection ended within 60 s of the subscription")));
    primary.reset();  // the primary is down from now on

    auto on_backup = accept_subscriber(backup);
    ASSERT_TRUE(on_backup);
    on_backup->send(kSubscribed);
    ASSERT_TRUE(eventually([&] { return client.connected(); }));
    EXPECT_EQ(LogCapture::instance().count("Switching to pool(" + backup.address() + ")"), 1u);
    EXPECT_EQ(client.current_pool(), 1u);

    // Failed probes of the primary leave the backup's connection alone.
    ASSERT_TRUE(LogCapture::instance().wait_for(
        "Probe of pool(" + primary_address + ") failed: connection refused", 2));
    on_backup->send(kNotify);
    // Two short primary connections (graffiti, ended each), then the backup's graffiti and work.
    ASSERT_TRUE(miner->wait_for_calls(6));
    EXPECT_TRUE(client.connected());

    // Back up: a probe connects without subscribing, then the client moves back.
    primary.emplace(primary_port);
    auto probe = primary->accept();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->read_line(500ms), std::nullopt);
    EXPECT_TRUE(on_backup->wait_closed());
    auto back = accept_subscriber(*primary);
    ASSERT_TRUE(back);
    back->send(kSubscribed);
    ASSERT_TRUE(eventually([&] { return client.connected(); }));
    EXPECT_EQ(LogCapture::instance().count("Switching to pool(" + primary_address + ")"), 1u);
    EXPECT_EQ(client.current_pool(), 0u);
    EXPECT_EQ(client.counters().pool_switches, 2u);
    // The GPUs paused when the backup's connection ended, before the primary's work.
    const auto calls = miner->calls();
    EXPECT_THAT(std::vector<std::string>(calls.begin() + 4, calls.end()),
                ::testing::ElementsAre("graffiti g1", "work 42 abcd", "ended", "graffiti g1"));
}

// A probe of a primary that never answers takes the whole connect limit; the backup's own
// deadlines must not wait for it.
TEST(StratumClientFailoverTest, WorkTimeoutEndsTheBackupWhileAProbeHangs) {
    FullBacklogListener primary;
    ASSERT_TRUE(primary.filled());
    ScriptedPool backup;
    LogCapture::instance().clear();
    auto config = quick_config({primary.address(), backup.address()});
    config.timings.connect = 1s;
    config.work_timeout = 400ms;
    ClientHarness harness(config);
    harness.run(harness.client().start());
    auto on_backup = accept_and_subscribe(backup);
    ASSERT_TRUE(on_backup);
    // The first probe starts 200 ms after the switch and hangs until 1.2 s.
    ASSERT_TRUE(LogCapture::instance().wait_for("No line from pool(" + backup.address() +
                                                ") for 0.4 s, reconnecting"));
    EXPECT_EQ(LogCapture::instance().count("Probe of pool(" + primary.address() + ")"), 0u);
    EXPECT_TRUE(on_backup->wait_closed(1s));
    EXPECT_TRUE(LogCapture::instance().wait_for("Probe of pool(" + primary.address() +
                                                ") failed: timed out (connect)"));
}

TEST(StratumClientFailoverTest, SaysOnceWhenTlsCertificatesAreNotChecked) {
    const std::string notice =
        "TLS certificates are not verified; --tls_verify or --tls_fingerprint checks them";
    ScriptedPool pool;
    const struct {
        std::string name;
        PoolAddress::Scheme scheme;
        bool verify;
        bool pin;
        std::vector<std::string> backups;
        std::size_t expected;
    } cases[] = {
        {"TLS, nothing checked", PoolAddress::Scheme::kTls, false, false, {}, 1},
        {"plain TCP", PoolAddress::Scheme::kTcp, false, false, {}, 0},
        {"verified", PoolAddress::Scheme::kTls, true, false, {}, 0},
        {"pinned primary alone", PoolAddress::Scheme::kTls, false, true, {}, 0},
        // The pin covers the primary only.
        {"pinned primary, unchecked backup",
         PoolAddress::Scheme::kTls,
         false,
         true,
         {"127.0.0.1:1"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::instance().clear();
        std::vector<std::string> pools{pool.address()};
        pools.insert(pools.end(), c.backups.begin(), c.backups.end());
        auto config = quick_config(pools, c.scheme);
        config.tls_verification.verify = c.verify;
        if (c.pin) config.tls_verification.fingerprint = CertificateFingerprint{};
        ClientHarness harness(config);
        harness.run(harness.client().start());
        ASSERT_TRUE(LogCapture::instance().wait_for("Connecting to pool("));
        EXPECT_TRUE(pool.accept());
        EXPECT_EQ(LogCapture::instance().count(notice), c.expected);
        harness.run(harness.client().stop());
        EXPECT_TRUE(eventually([&] { return !harness.client().running(); }));
    }
}

}  // namespace
}  // namespace tazmer::stratum::testing
