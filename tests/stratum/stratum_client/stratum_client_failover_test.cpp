// How the client heals itself: time limits on every step of a connection, the work
// timeout, failure reasons, backup pools and the return to the primary. Durations are
// shortened through the configuration, so nothing here waits the real ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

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
    config.timings.retry_base = 50ms;
    config.timings.retry_cap = 100ms;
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

// Lines containing `text` logged at INFO or above; repeats go to DEBUG.
std::size_t loud_count(const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : LogCapture::instance().matching(text)) {
        count += line.level >= spdlog::level::info ? 1 : 0;
    }
    return count;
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
        EXPECT_EQ(loud_count(failed_line(c.pool, c.reason)), 1u);
        EXPECT_EQ(loud_count("Connection to pool("), 1u);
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
        if (record.message.starts_with("Connection to pool(") &&
            record.level == spdlog::level::info) {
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
    const std::string warning = "No line from pool(" + pool.address() + ") for 0.3 s, reconnecting";
    EXPECT_EQ(LogCapture::instance().count(warning), 1u);

    // The same timeout again: logged, but no longer as a warning.
    auto again = accept_and_subscribe(pool);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->wait_closed());
    ASSERT_TRUE(LogCapture::instance().wait_for(warning, 2));
    const auto lines = LogCapture::instance().matching(warning);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[1].level, spdlog::level::debug);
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

    // Back up: a probe subscribes and closes, then the client moves back.
    primary.emplace(primary_port);
    auto probe = accept_and_subscribe(*primary);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->wait_closed());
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

// A primary that accepts connections but never answers the subscription (a TLS proxy in
// front of a dead pool) fails every probe and never pulls the client off the backup.
TEST(StratumClientFailoverTest, AProbeMustCompleteTheSubscription) {
    ScriptedPool primary;
    ScriptedPool backup;
    LogCapture::instance().clear();
    auto config = quick_config({primary.address(), backup.address()});
    config.timings.subscription_reply = 200ms;
    ClientHarness harness(config);
    StratumClient& client = harness.client();
    harness.run(client.start());
    std::vector<PoolPeer> held;  // kept open and silent
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto peer = accept_subscriber(primary);
        ASSERT_TRUE(peer);
        held.push_back(std::move(*peer));
    }
    auto on_backup = accept_and_subscribe(backup);
    ASSERT_TRUE(on_backup);
    for (int probe = 0; probe < 2; ++probe) {
        auto peer = accept_subscriber(primary);
        ASSERT_TRUE(peer);
        held.push_back(std::move(*peer));
    }
    ASSERT_TRUE(LogCapture::instance().wait_for(
        "Probe of pool(" + primary.address() + ") failed: timed out (subscription reply)", 2));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.current_pool(), 1u);
    EXPECT_EQ(client.counters().pool_switches, 1u);
    EXPECT_FALSE(on_backup->wait_closed(100ms));
}

// A primary that passes the probe and then fails the real attempt: the client goes
// straight back to the backup, without the retry pause, and probes half as often; a
// return that works brings the interval back.
TEST(StratumClientFailoverTest, AFailedReturnGoesStraightBackAndTheProbeIntervalDoubles) {
    ScriptedPool primary;
    ScriptedPool backup;
    LogCapture::instance().clear();
    auto config = quick_config({primary.address(), backup.address()});
    // Every retry pause lasts 1 to 2 s, longer than the return may take.
    config.timings.retry_base = 2s;
    config.timings.retry_cap = 2s;
    config.timings.primary_probe_interval = 100ms;
    config.timings.short_connection = 300ms;
    ClientHarness harness(config);
    StratumClient& client = harness.client();
    harness.run(client.start());
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto peer = primary.accept();
        ASSERT_TRUE(peer);
        peer->close();
    }
    std::vector<PoolPeer> backups;  // each connection the client made to the backup
    {
        auto peer = accept_and_subscribe(backup);
        ASSERT_TRUE(peer);
        backups.push_back(std::move(*peer));
    }

    for (const auto expected : {200ms, 400ms}) {
        auto probe = accept_and_subscribe(primary);
        ASSERT_TRUE(probe);
        ASSERT_TRUE(backups.back().wait_closed());
        // The return: accepted, then closed before the subscription reply.
        auto returning = accept_subscriber(primary);
        ASSERT_TRUE(returning);
        returning->close();
        const auto failed_at = std::chrono::steady_clock::now();
        auto again = accept_and_subscribe(backup);
        ASSERT_TRUE(again);
        backups.push_back(std::move(*again));
        EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 1s) << "no retry pause";
        EXPECT_EQ(client.probe_interval(), expected);
    }

    auto probe = accept_and_subscribe(primary);
    ASSERT_TRUE(probe);
    auto back = accept_and_subscribe(primary);
    ASSERT_TRUE(back);
    ASSERT_TRUE(eventually([&] { return client.connected() && client.current_pool() == 0; }));
    // Longer than a short connection: the return has worked once this one ends.
    std::this_thread::sleep_for(400ms);
    back->close();
    ASSERT_TRUE(eventually([&] { return client.probe_interval() == 100ms; }));
    harness.run(client.stop());
}

// All pools down: each pool's unchanged reason and each switch are logged once at INFO,
// however often the client goes round; the rest goes to DEBUG.
TEST(StratumClientFailoverTest, AnUnchangedFailureIsLoggedOnceAcrossSwitches) {
    const std::string first = unreachable_address();
    const std::string second = unreachable_address();
    LogCapture::instance().clear();
    ClientHarness harness(quick_config({first, second}));
    harness.run(harness.client().start());
    ASSERT_TRUE(eventually([&] { return harness.client().counters().pool_switches >= 6; }, 10s));
    harness.run(harness.client().stop());
    for (const std::string& line :
         {failed_line(first, "connection refused"), failed_line(second, "connection refused"),
          "Switching to pool(" + first + ")", "Switching to pool(" + second + ")"}) {
        SCOPED_TRACE(line);
        const auto lines = LogCapture::instance().matching(line);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, spdlog::level::info);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, spdlog::level::debug);
        }
    }
}

// A pool that takes the subscription and closes at once: one "Connect pool success", one
// closed stream and one failure line at their levels, not one each per attempt.
TEST(StratumClientFailoverTest, APoolThatAcceptsAndClosesIsLoggedOnce) {
    ScriptedPool pool;
    LogCapture::instance().clear();
    ClientHarness harness(quick_config({pool.address()}));
    harness.run(harness.client().start());
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto peer = accept_and_subscribe(pool);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(eventually([&] { return harness.client().connected(); }));
        peer->close();
    }
    ASSERT_TRUE(accept_subscriber(pool));
    harness.run(harness.client().stop());
    for (const std::string& line :
         {"Connect pool success(" + pool.address() + ")",
          failed_line(pool.address(), "the connection ended within 60 s of the subscription"),
          std::string("failed to read message from server")}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(loud_count(line), 1u);
        EXPECT_GE(LogCapture::instance().matching(line).size(), 4u);
    }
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
