#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "client_test_support.hpp"
#include "stratum/stratum_client/submit_queue.hpp"

namespace tazmer::stratum::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Level = spdlog::level::level_enum;

std::string submit_line(int id, int request, std::string_view randomness) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"method":"mining.submit","body":{"miningRequestId":)" + std::to_string(request) +
           R"(,"randomness":")" + std::string(randomness) + "\"}}\n";
}

constexpr std::string_view kWaitForWork = R"({"id":11,"method":"mining.wait"})"
                                          "\n";

// Connects a started client to `pool` and completes the subscription.
PoolPeer subscribe(ScriptedPool& pool, StratumClient& client, int expected_id) {
    auto peer = pool.accept();
    if (!peer) throw std::runtime_error("the client did not connect");
    EXPECT_EQ(peer->read_line(), subscribe_line(expected_id));
    peer->send(kSubscribed);
    EXPECT_TRUE(eventually([&] { return client.connected(); }));
    return std::move(*peer);
}

// A client towards a scripted pool on a fresh harness; each test starts it itself.
class StratumClientTest : public ::testing::Test {
  protected:
    // Starts the client, handing it `with_miner` first when there is one.
    void start(std::shared_ptr<MinerHandle> with_miner = nullptr) {
        if (with_miner) harness.run(client.set_miner(std::move(with_miner)));
        harness.run(client.start());
    }

    // The default first wait, not doubled: these tests count attempts, not waits.
    static StratumClientConfig fixed_retries(StratumClientConfig config) {
        config.timings.retry_cap = config.timings.retry_base;
        return config;
    }

    ScriptedPool pool;
    ClientHarness harness{fixed_retries(config_for(pool.address()))};
    StratumClient& client = harness.client();
    std::shared_ptr<RecordingMiner> miner = std::make_shared<RecordingMiner>();
};

TEST_F(StratumClientTest, SubscribesRelaysPoolMessagesSendsSharesAndStops) {
    start(miner);
    EXPECT_TRUE(client.running());
    harness.run(client.start());  // a second start must not create a second task

    auto peer = pool.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->read_line(), subscribe_line(0));
    EXPECT_FALSE(client.connected());
    peer->send(kSubscribed);
    ASSERT_TRUE(eventually([&] { return client.connected(); }));

    // What a miner must never receive is mixed in: it is dropped without a trace.
    peer->send(std::string(kTarget) +
               R"({"id":7,"method":"mining.submit","body":{"miningRequestId":1,"randomness":"00"}})"
               "\n" +
               std::string(kNotify) +
               R"({"id":9,"method":"x","body":{"version":1,"name":"n","publicAddress":"a"}})"
               "\n" +
               R"({"id":10,"method":"x","body":{"clientId":1,"graffiti":"other"}})"
               "\n" +
               std::string(kWaitForWork));
    ASSERT_TRUE(miner->wait_for_calls(4));
    EXPECT_THAT(miner->calls(), ElementsAre("graffiti g1", "target 00ff", "work 42 abcd", "wait"));

    EXPECT_EQ(client.try_submit(client.session(), 42, "00000000075bcd15"),
              StratumClient::TrySubmit::kQueued);
    EXPECT_EQ(client.try_submit(client.session(), 43, "ffffffffffffffff"),
              StratumClient::TrySubmit::kQueued);
    EXPECT_EQ(peer->read_line(), submit_line(1, 42, "00000000075bcd15"));
    EXPECT_EQ(peer->read_line(), submit_line(2, 43, "ffffffffffffffff"));

    harness.run(client.stop());
    ASSERT_TRUE(eventually([&] { return !client.running(); }));
    EXPECT_FALSE(client.connected());
    EXPECT_THAT(miner->calls(),
                ElementsAre("graffiti g1", "target 00ff", "work 42 abcd", "wait", "wait"));
    EXPECT_TRUE(peer->wait_closed());
    EXPECT_FALSE(pool.accept(300ms));

    const std::string at = pool.address();
    const auto line = [](Level level, std::string message) {
        return LogLine{level, std::string(logging::kStratumClientTarget), std::move(message)};
    };
    EXPECT_THAT(
        LogCapture::instance().lines(),
        ElementsAre(
            line(Level::info, "Connecting to pool(" + at + ")..."),
            line(Level::info, "Connect pool success(" + at + ")"),
            line(Level::debug,
                 "message id(5) method(mining.subscribed) stratum client id(77) graffiti(g1)"),
            line(Level::debug, "message id(6) method(mining.set_target) target(00ff)"),
            line(Level::debug,
                 "message id(8) method(mining.notify) mining request id(42) header(abcd)"),
            line(Level::debug, "message id(11) method(mining.wait)"),
            line(Level::trace, "submit 42 00000000075bcd15"),
            line(Level::trace, "submit 43 ffffffffffffffff"),
            line(Level::debug, "[Stratum client stoped]")));
}

TEST_F(StratumClientTest, WorksWithoutMiner) {
    start();
    auto peer = subscribe(pool, client, 0);
    peer.send(std::string(kTarget) + std::string(kNotify) + std::string(kWaitForWork));
    EXPECT_TRUE(LogCapture::instance().wait_for("message id(11) method(mining.wait)"));

    harness.run(client.stop());
    EXPECT_TRUE(eventually([&] { return !client.running(); }));
    EXPECT_TRUE(LogCapture::instance().wait_for("[Stratum client stoped]"));
}

// Holds the client task inside new_work until the test opens the gate.
class GatedMiner final : public MinerHandle {
  public:
    explicit GatedMiner(const asio::any_io_executor& executor) : gate_(executor, 1) {}
    asio::awaitable<void> set_graffiti(std::vector<std::uint8_t>) override { co_return; }
    asio::awaitable<void> set_target(std::string) override { co_return; }
    asio::awaitable<void> new_work(std::string, std::uint32_t) override {
        entered_ = true;
        co_await gate_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
    asio::awaitable<void> wait_for_work() override { co_return; }
    asio::awaitable<void> connection_ended() override { co_return; }

    bool entered() const { return entered_; }
    void open() { gate_.try_send(asio::error_code{}, true); }

  private:
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> gate_;
    std::atomic<bool> entered_{false};
};

// A pool that stops reading holds the writer in a write; the reader goes on, so new work
// arrives at once. The queue behind the write keeps the newest shares: once the pool reads
// again, it gets shares in order, with gaps of exactly the dropped ones, ending with the
// newest queue's worth.
TEST_F(StratumClientTest, WorkArrivesWhileAWriteIsStuckAndTheOldestSharesGiveWay) {
    start(miner);
    auto peer = subscribe(pool, client, 0);
    const std::uint64_t session = client.session();

    int pushed = 0;
    const auto push = [&] {
        const auto outcome = client.try_submit(session, 7, fmt::format("{:016x}", pushed++));
        ASSERT_EQ(outcome, StratumClient::TrySubmit::kQueued);
    };
    // Far more than the socket buffers hold, until the queue has given way for a while.
    ASSERT_TRUE(eventually(
        [&] {
            for (int i = 0; i < 2000; ++i) push();
            return client.counters().submits_dropped > 5000;
        },
        20s));
    peer.send(kNotify);
    ASSERT_TRUE(miner->wait_for_calls(2));
    EXPECT_THAT(miner->calls(), ElementsAre("graffiti g1", "work 42 abcd"));
    ASSERT_TRUE(LogCapture::instance().wait_for("unsent shares, oldest first"));
    EXPECT_EQ(LogCapture::instance().count("unsent shares, oldest first"), 1u);  // one a minute

    const std::uint64_t dropped = client.counters().submits_dropped;
    std::vector<int> received;
    const std::string last = submit_line(pushed, 7, fmt::format("{:016x}", pushed - 1));
    for (;;) {
        auto line = peer.read_line();
        ASSERT_TRUE(line) << "after " << received.size() << " shares";
        const auto at = line->find("\"randomness\":\"") + 14;
        received.push_back(std::stoi(line->substr(at, 16), nullptr, 16));
        if (*line == last) break;
    }
    ASSERT_EQ(received.size() + dropped, static_cast<std::size_t>(pushed));
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < received.size(); ++i) {
        ASSERT_LT(received[i - 1], received[i]);
        gaps += received[i] != received[i - 1] + 1 ? 1 : 0;
    }
    EXPECT_GE(gaps, 1u);
    // The newest shares, a queue's worth, all went out.
    ASSERT_GE(received.size(), SubmitQueue::kCapacity);
    EXPECT_EQ(received[received.size() - SubmitQueue::kCapacity],
              pushed - static_cast<int>(SubmitQueue::kCapacity));
    EXPECT_TRUE(client.connected());
}

// Shares carry the connection they were found for: a later connection, whatever request
// ids its pool reuses, never takes them. A Miner call that holds the reader holds up no
// share.
TEST_F(StratumClientTest, TrySubmitTakesSharesOnlyForTheLiveConnectionAndNeverWaits) {
    auto gated = std::make_shared<GatedMiner>(harness.executor());
    harness.run(client.set_miner(gated));
    EXPECT_EQ(client.try_submit(0, 1, "0000000000000001"),
              StratumClient::TrySubmit::kEarlierConnection);
    start();

    auto first = subscribe(pool, client, 0);
    const std::uint64_t first_session = client.session();
    ASSERT_NE(first_session, 0u);
    first.send(kNotify);
    ASSERT_TRUE(eventually([&] { return gated->entered(); }));
    EXPECT_EQ(client.try_submit(first_session, 1, "0000000000000001"),
              StratumClient::TrySubmit::kQueued);
    EXPECT_EQ(first.read_line(), submit_line(1, 1, "0000000000000001"));
    gated->open();

    first.close();
    ASSERT_TRUE(eventually([&] { return client.session() == 0; }));
    EXPECT_EQ(client.try_submit(first_session, 3, "0000000000000003"),
              StratumClient::TrySubmit::kEarlierConnection);
    auto second = subscribe(pool, client, 2);
    EXPECT_NE(client.session(), first_session);
    EXPECT_EQ(client.try_submit(first_session, 1, "0000000000000004"),
              StratumClient::TrySubmit::kEarlierConnection);
    EXPECT_EQ(second.read_line(100ms), std::nullopt);
}

// A pool that stops reading holds the writer in a write. The watchdog ends that
// connection, naming why, and stop() ends the task at once rather than queueing behind
// the shares.
TEST(StratumClientCustomConfigTest, PoolThatStopsReadingIsClosedAndStopNeverQueuesBehindShares) {
    for (const bool stop_while_stalled : {false, true}) {
        SCOPED_TRACE(stop_while_stalled ? "stop while stalled" : "watchdog");
        LogCapture::instance().clear();
        ScriptedPool pool;
        auto config = config_for(pool.address());
        config.timings.write_stall = stop_while_stalled ? 60s : 300ms;
        config.timings.retry_base = 50ms;
        ClientHarness harness(config);
        StratumClient& client = harness.client();
        harness.run(client.start());
        auto peer = subscribe(pool, client, 0);
        const std::uint64_t session = client.session();

        // Far more than the socket buffers hold; the peer never reads again. Stalled: the
        // queue has been dropping shares for half a second, so a write makes no progress.
        const std::string randomness(16, 'a');
        std::optional<std::chrono::steady_clock::time_point> full_since;
        const auto flood_until = [&](const std::function<bool()>& done) {
            return eventually(
                [&] {
                    const auto dropped = client.counters().submits_dropped;
                    for (int i = 0; i < 2000; ++i) client.try_submit(session, 7, randomness);
                    if (client.counters().submits_dropped - dropped == 2000) {
                        if (!full_since) full_since = std::chrono::steady_clock::now();
                    } else {
                        full_since.reset();
                    }
                    return done();
                },
                20s);
        };
        const auto stalled = [&] {
            return full_since && std::chrono::steady_clock::now() - *full_since > 500ms;
        };
        const auto watchdog_fired = [&] {
            return LogCapture::instance().count("Pool stopped reading") > 0;
        };
        ASSERT_TRUE(flood_until(stop_while_stalled ? std::function<bool()>(stalled)
                                                   : std::function<bool()>(watchdog_fired)));
        if (stop_while_stalled) {
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(client.connected());
            harness.run(client.stop());
            EXPECT_TRUE(eventually([&] { return !client.running(); }, 1s));
            EXPECT_EQ(LogCapture::instance().count("Pool stopped reading"), 0u);
        } else {
            EXPECT_EQ(LogCapture::instance().count(
                          "Pool stopped reading for 0.3 s, closing the connection"),
                      1u);
            EXPECT_TRUE(eventually([&] { return client.session() != session; }));
            // The stall is the attempt's own reason, not that of a short connection.
            EXPECT_TRUE(
                LogCapture::instance().wait_for("Connection to pool(" + pool.address() +
                                                ") failed: the pool stopped reading for 0.3 s"));
            EXPECT_TRUE(pool.accept().has_value());  // the normal retry follows
            harness.run(client.stop());
        }
    }
}

// A lost connection must not leave the client claiming to be connected: the shares the
// Miner submits until the next subscription would go into a queue nobody reads.
TEST_F(StratumClientTest, LostConnectionStopsTakingSharesAndIdsContinueAfterReconnect) {
    start(miner);

    auto first = subscribe(pool, client, 0);
    EXPECT_EQ(client.try_submit(client.session(), 1, "0000000000000001"),
              StratumClient::TrySubmit::kQueued);
    EXPECT_EQ(first.read_line(), submit_line(1, 1, "0000000000000001"));

    first.close();
    ASSERT_TRUE(LogCapture::instance().wait_for("failed to read message from server"));
    EXPECT_TRUE(eventually([&] { return !client.connected(); }));
    EXPECT_EQ(client.try_submit(client.session(), 2, "0000000000000002"),
              StratumClient::TrySubmit::kEarlierConnection);  // dropped, takes no id

    auto second = subscribe(pool, client, 2);
    EXPECT_EQ(client.try_submit(client.session(), 3, "0000000000000003"),
              StratumClient::TrySubmit::kQueued);
    EXPECT_EQ(second.read_line(), submit_line(3, 3, "0000000000000003"));

    // A lost connection pauses the Miner's work; only the exit request ends one with
    // wait_for_work.
    EXPECT_THAT(miner->calls(), ElementsAre("graffiti g1", "ended", "graffiti g1"));
    EXPECT_EQ(LogCapture::instance().count("Failed to connect to pool"), 1u);
    EXPECT_TRUE(client.running());
}

// Every way the subscription can fail, one after the other on the same client: each
// attempt closes the connection, the next one comes after the retry sleep, and the
// subscribe ids keep counting.
TEST_F(StratumClientTest, FailedSubscriptionsRetryWithFreshIds) {
    struct Case {
        std::string reply;  // empty: the pool closes without replying
        std::string logged;
    };
    const std::vector<Case> cases = {
        {std::string(kTarget), "connect pool error, unexpected response message"},
        {std::string(kNotify), "connect pool error, unexpected response message"},
        {"\n", "[Connect pool] "},
        {"{\"id\":1,\"method\":\"x\",\"body\":\n", "[Connect pool] "},
        {"", ""},
    };
    start(miner);

    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::size_t logged_before =
            c.logged.empty() ? 0 : LogCapture::instance().count(c.logged);
        const auto asked = std::chrono::steady_clock::now();
        auto peer = pool.accept(4s);
        ASSERT_TRUE(peer);
        if (id > 0) {
            // The retry sleep (1 to 2 s) lies between the previous failure and this attempt.
            EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
        }
        EXPECT_EQ(peer->read_line(), subscribe_line(id++));
        if (c.reply.empty()) {
            peer->close();
            continue;
        }
        peer->send(c.reply);
        EXPECT_TRUE(peer->wait_closed());
        if (!c.logged.empty()) {
            EXPECT_EQ(LogCapture::instance().count(c.logged), logged_before + 1);
        }
        EXPECT_FALSE(client.connected());
    }
    // Kept open: a closed peer would end the connection before the calls are read.
    auto peer = subscribe(pool, client, id);
    EXPECT_THAT(miner->calls(), ElementsAre("graffiti g1"));
}

TEST_F(StratumClientTest, UndecodableLineEndsTheConnection) {
    start(miner);
    auto peer = subscribe(pool, client, 0);

    // The target behind the blank line is never delivered: the reader stops at the error.
    peer.send("\n" + std::string(kTarget));
    EXPECT_TRUE(peer.wait_closed());
    ASSERT_TRUE(LogCapture::instance().wait_for("failed to read message from server", 2));
    std::vector<LogLine> errors;
    for (const auto& record : LogCapture::instance().lines()) {
        if (record.level == Level::err) errors.push_back(record);
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].message.starts_with("failed to read message from server: "));
    EXPECT_EQ(errors[1].message, "failed to read message from server");

    auto second = subscribe(pool, client, 1);
    EXPECT_THAT(miner->calls(), ElementsAre("graffiti g1", "ended", "graffiti g1"));
}

TEST_F(StratumClientTest, SilentPoolKeepsTheClientSubscribingUntilItCloses) {
    start();
    auto peer = pool.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->read_line(), subscribe_line(0));

    // No timeout: no new attempt, no warning, still waiting for the reply.
    EXPECT_FALSE(pool.accept(2500ms));
    EXPECT_TRUE(client.running());
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(LogCapture::instance().count("Failed to connect to pool"), 0u);

    // A stop closes the waiting connection at once: shutdown never waits on the pool.
    harness.run(client.stop());
    EXPECT_TRUE(eventually([&] { return !client.running(); }, 1s));
    EXPECT_TRUE(peer->wait_closed(1s));
    EXPECT_FALSE(pool.accept(300ms));
}

// The pool accepts and hangs up at once: every attempt fails, and the pauses between them
// double from the base to the cap (each drawn between half and all of its length).
TEST(StratumClientCustomConfigTest, RetryPausesGrowToTheCapAndTheClientWarnsOnce) {
    ScriptedPool pool;
    auto config = config_for(pool.address());
    config.timings.retry_base = 100ms;
    config.timings.retry_cap = 400ms;
    ClientHarness harness(config);
    StratumClient& client = harness.client();
    harness.run(client.start());
    std::vector<std::chrono::steady_clock::time_point> attempts;
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(pool.accept());
        attempts.push_back(std::chrono::steady_clock::now());
    }
    // Nominally 100, 200, 400, 400, 400 and 400 ms.
    EXPECT_GE(attempts[3] - attempts[2], 200ms) << "the third pause is at least half of 400 ms";
    // Without the cap the last three would be nominally 800, 1600 and 3200 ms: 2.8 s at least.
    EXPECT_LT(attempts[6] - attempts[3], 2s);
    EXPECT_EQ(LogCapture::instance().count("Connecting to pool("), 1u);
    EXPECT_EQ(LogCapture::instance().count("Failed to connect to pool (" + pool.address() +
                                           "), retrying..."),
              1u);
    EXPECT_FALSE(client.connected());
}

TEST(StratumClientCustomConfigTest, UnreachablePoolStopsAtTheNextRetryPoint) {
    const std::string address = unreachable_address();
    auto config = config_for(address);
    // Pauses of 0.5 to 1 s: the stop below comes well inside the second one.
    config.timings.retry_base = 1s;
    config.timings.retry_cap = 1s;
    ClientHarness harness(config);
    StratumClient& client = harness.client();
    harness.run(client.start());
    ASSERT_TRUE(LogCapture::instance().wait_for("Failed to connect to pool"));
    // One more failed attempt after the retry pause (the repeat is logged quietly).
    const std::string failed = "Connection to pool(" + address + ") failed";
    ASSERT_TRUE(LogCapture::instance().wait_for(failed, 2));
    EXPECT_EQ(LogCapture::instance().count("Failed to connect to pool"), 1u);
    EXPECT_EQ(LogCapture::instance().count("Connecting to pool("), 1u);

    harness.run(client.stop());
    EXPECT_TRUE(eventually([&] { return !client.running(); }, 3s));
    EXPECT_EQ(LogCapture::instance().count(failed), 2u) << "an attempt after the stop";

    // A stopped client can be started again.
    harness.run(client.start());
    EXPECT_TRUE(client.running());
    EXPECT_TRUE(LogCapture::instance().wait_for("Connecting to pool(", 2));
}

}  // namespace
}  // namespace tazmer::stratum::testing
