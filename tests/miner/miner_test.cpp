#include "miner/miner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <thread>

#include "gpumining/fake_engine.hpp"
#include "hex/hex.hpp"
#include "miner/share_check.hpp"
#include "support/log_capture.hpp"

namespace tazmer::miner {
namespace {

using testing::Call;
using testing::LogCapture;
namespace fake = testing::fake_engine;
using hex::decode_hex;
using hex::encode_hex;
using hex::randomness_text;
using ::testing::ElementsAre;
using ::testing::Pair;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class FakePoolLink final : public PoolLink {
  public:
    std::atomic<std::uint64_t> live_session{1};
    std::atomic<int> stops{0};
    std::atomic<bool> queue_full{false};
    std::atomic<std::uint64_t> submits_dropped{0};

    bool connected() const override { return live_session.load() != 0; }
    std::uint64_t session() const override { return live_session.load(); }
    asio::awaitable<void> start() override { co_return; }
    asio::awaitable<void> stop() override {
        ++stops;
        co_return;
    }
    SubmitOutcome try_submit(std::uint64_t session, std::uint32_t id,
                             std::string randomness) override {
        if (session != live_session.load()) return SubmitOutcome::kEarlierConnection;
        if (queue_full.load()) return SubmitOutcome::kQueueFull;
        std::lock_guard lock(mutex_);
        shares_.emplace_back(id, std::move(randomness));
        submitted_.notify_all();
        return SubmitOutcome::kQueued;
    }
    std::size_t queue_limit() const override { return 1024; }
    PoolStatus status() const override {
        PoolStatus status{{}, connected()};
        status.submits_dropped = submits_dropped.load();
        return status;
    }

    std::vector<std::pair<std::uint32_t, std::string>> wait_for_shares(std::size_t count) {
        std::unique_lock lock(mutex_);
        submitted_.wait_for(lock, 10s, [&] { return shares_.size() >= count; });
        return shares_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable submitted_;
    std::vector<std::pair<std::uint32_t, std::string>> shares_;
};

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

const std::string kTargetHex = "00000000ffff" + std::string(52, 'f');
// Every nonce meets this target, so the fake engine's nonces pass the CPU check.
const std::string kAnyNonce(64, 'f');

class MinerTest : public ::testing::Test {
  protected:
    void SetUp() override { LogCapture::instance().clear(); }

    void launch(std::int32_t gpus = 1) {
        fake::reset(gpus);
        miner_ = Miner::create(pool_.get_executor(), meter::Meter::create(), link_);
        run(miner_->launch());
    }

    void TearDown() override {
        if (miner_) run(miner_->stop());
        fake::release_fetches();
        EXPECT_TRUE(fake::wait_for_no_engines());
        pool_.stop();
        pool_.join();
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        return asio::co_spawn(pool_, std::move(operation), asio::use_future).get();
    }

    std::vector<testing::LogLine> warnings() {
        std::vector<testing::LogLine> found;
        for (auto& line : LogCapture::instance().lines()) {
            if (line.level == spdlog::level::warn) found.push_back(line);
        }
        return found;
    }

    asio::thread_pool pool_{2};
    std::shared_ptr<FakePoolLink> link_ = std::make_shared<FakePoolLink>();
    std::shared_ptr<Miner> miner_;
};

TEST_F(MinerTest, HeaderCarriesThePaddedGraffitiAndTheTargetOfItsTime) {
    launch();
    fake::release_fetches();  // workers take each command at once
    const Bytes header = pattern(180);
    const Bytes short_graffiti{'p', 'o', 'o', 'l', '!'};
    const Bytes full_graffiti(32, 0xee);
    Bytes target(32, 0);

    run(miner_->set_graffiti(short_graffiti));
    run(miner_->set_target(kAnyNonce));
    run(miner_->new_work(encode_hex(header), 1));
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 1));
    run(miner_->set_target(kTargetHex));
    run(miner_->set_graffiti(full_graffiti));
    run(miner_->new_work(encode_hex(header), 2));
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 2));

    const auto prepares = fake::calls(Call::kPrepare, 0);
    for (std::size_t i = 0; i < 2; ++i) {
        const Bytes& graffiti = i == 0 ? short_graffiti : full_graffiti;
        Bytes expected(header.begin() + 8, header.end());
        Bytes padded(32, 0);
        std::copy(graffiti.begin(), graffiti.end(), padded.begin());
        std::copy(padded.begin(), padded.end(), expected.begin() + (148 - 8));
        EXPECT_EQ(prepares[i].data, expected) << "work " << i + 1;
    }
    EXPECT_EQ(prepares[0].target, Bytes(32, 0xff));
    EXPECT_EQ(prepares[1].target, decode_hex(kTargetHex).value());
}

TEST_F(MinerTest, FoundBatchIsLoggedOnceThenSubmittedNonceByNonce) {
    launch();
    run(miner_->set_target(kAnyNonce));
    run(miner_->set_graffiti({'g'}));
    run(miner_->new_work(encode_hex(pattern(200)), 7));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 0, 1));
    fake::push_batch(0, {true, {5, 6}, 1000});

    EXPECT_THAT(link_->wait_for_shares(2),
                ElementsAre(Pair(7u, "0000000000000005"), Pair(7u, "0000000000000006")));
    auto lines = LogCapture::instance().matching("Found shares: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].target, "tazmer_oremill::miner");
    EXPECT_THAT(lines[0].message,
                ::testing::MatchesRegex("Found shares: randomness\\(\\[5, 6\\]\\) "
                                        "mining_request_id\\(7\\) \\[5s\\] [0-9]+\\.[0-9]{2} "
                                        "[KMGTP]?H/s - \\[1m\\] [0-9]+\\.[0-9]{2} [KMGTP]?H/s\\."));
}

// A pool that restarts may hand out the same request ids again: shares found for the
// connection that ended are dropped, counted in one line, and never submitted on the next.
TEST_F(MinerTest, SharesOfAnEarlierConnectionAreDroppedNotSubmittedOnTheNext) {
    launch();
    run(miner_->set_graffiti({'g'}));
    run(miner_->set_target(kAnyNonce));
    run(miner_->new_work(encode_hex(pattern(180)), 7));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 0, 1));
    link_->live_session = 0;                   // the connection ends...
    fake::push_batch(0, {true, {9, 10}, 10});  // ...while the GPU still reports its job
    ASSERT_TRUE(
        LogCapture::instance().wait_for("Dropped 2 shares found for an earlier connection"));
    run(miner_->connection_ended());
    fake::release_fetches();
    ASSERT_TRUE(fake::wait_for(Call::kStop, 0, 1));  // the pause reached the worker

    link_->live_session = 2;  // the next connection reuses request id 7
    run(miner_->set_graffiti({'g'}));
    run(miner_->set_target(kAnyNonce));
    run(miner_->new_work(encode_hex(pattern(180)), 7));
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 2));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(link_->wait_for_shares(0).empty());
    const auto paused = LogCapture::instance().matching("Pool connection ended: GPUs paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].level, spdlog::level::info);
    EXPECT_EQ(LogCapture::instance().matching("Found shares").size(), 0u);
}

// The client's I/O loop calls these for every pool line: none may wait for the mining
// task, and only the newest work reaches the GPUs.
TEST_F(MinerTest, PoolRequestsNeverWaitAndOnlyTheNewestWorkIsMined) {
    launch();
    run(miner_->set_graffiti({'g'}));
    run(miner_->set_target(kAnyNonce));
    run(miner_->new_work(encode_hex(pattern(180)), 1));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 0, 1));  // the worker is held in a fetch
    const auto header_of = [](std::uint32_t id) {
        Bytes header = pattern(180);
        header[8] = static_cast<std::uint8_t>(id);
        header[9] = static_cast<std::uint8_t>(id >> 8);
        return header;
    };
    auto burst = [&]() -> asio::awaitable<void> {
        for (std::uint32_t id = 2; id <= 5000; ++id) {
            co_await miner_->new_work(encode_hex(header_of(id)), id);
            if (id % 1000 == 500) co_await miner_->wait_for_work();
        }
    };
    auto done = asio::co_spawn(pool_, burst(), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);  // with no GPU progress at all

    fake::release_fetches();
    const auto last_mined_id = [&] {
        const auto prepares = fake::calls(Call::kPrepare, 0);
        return prepares.back().data[0] | prepares.back().data[1] << 8;  // header bytes 8, 9
    };
    for (int i = 0; i < 500 && last_mined_id() != 5000; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(last_mined_id(), 5000);
}

// A GPU that reports nonces which do not meet the target is faulty: they are checked on
// the CPU, never submitted, and counted against that GPU in at most one line a minute.
TEST_F(MinerTest, ResultsFailingTheCpuCheckAreCountedPerGpuAndNeverSubmitted) {
    launch(2);
    const Bytes header = pattern(180);
    run(miner_->set_graffiti({'g'}));
    run(miner_->set_target(std::string(64, '0')));  // no nonce meets it
    run(miner_->new_work(encode_hex(header), 3));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 1, 1));
    fake::push_batch(1, {true, {11, 12}, 10});
    ASSERT_TRUE(
        LogCapture::instance().wait_for("GPU 1 [Fake GPU 1]: 2 results failed the CPU check"));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 1, 2));
    fake::push_batch(1, {true, {13}, 10});  // within the minute: counted, no second line
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 1, 3));
    std::this_thread::sleep_for(100ms);
    const auto lines = LogCapture::instance().matching("failed the CPU check");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_TRUE(link_->wait_for_shares(0).empty());

    // The same nonces pass once the target lets them: the check is the target's, not a
    // blanket refusal. The digest is the official BLAKE3 of the header with the nonce.
    run(miner_->set_target(kAnyNonce));
    run(miner_->new_work(encode_hex(header), 4));
    fake::release_fetches();  // the held fetch returns, and the worker sees the work
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 1, 2));
    fake::push_batch(1, {true, {11}, 10});
    EXPECT_THAT(link_->wait_for_shares(1), ElementsAre(Pair(4u, "000000000000000b")));
}

// Work that arrives before the mining task runs is mined once it does, and the stored
// graffiti goes when the pool refuses one or the connection ends, the target with the
// connection too: work then waits.
TEST_F(MinerTest, EarlyWorkIsKeptAndWorkWaitsWithoutAValidGraffiti) {
    fake::reset(1);
    fake::release_fetches();
    miner_ = Miner::create(pool_.get_executor(), meter::Meter::create(), link_);
    run(miner_->set_graffiti({'g'}));
    run(miner_->set_target(kAnyNonce));
    run(miner_->new_work(encode_hex(pattern(180)), 1));  // before launch
    run(miner_->launch());
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 1));

    run(miner_->set_graffiti(Bytes(33, 'x')));
    run(miner_->new_work(encode_hex(pattern(180)), 2));
    run(miner_->set_graffiti({'h'}));
    run(miner_->connection_ended());
    run(miner_->new_work(encode_hex(pattern(180)), 3));
    EXPECT_EQ(LogCapture::instance().matching("no graffiti from the pool yet").size(), 2u);
    // The target went with the connection too: a new graffiti alone is not enough.
    run(miner_->set_graffiti({'h'}));
    run(miner_->new_work(encode_hex(pattern(180)), 4));
    EXPECT_EQ(
        LogCapture::instance().matching("rejected work 4: no target from the pool yet").size(), 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake::calls(Call::kPrepare, 0).size(), 1u);
}

// A pool connection that cannot take more shares costs the surplus, counted in one line
// and in the figures.
TEST_F(MinerTest, SharesAConnectionCannotTakeAreCountedInOneLine) {
    launch();
    link_->queue_full = true;
    run(miner_->set_target(kAnyNonce));
    run(miner_->set_graffiti({'g'}));
    run(miner_->new_work(encode_hex(pattern(180)), 4));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 0, 1));
    fake::push_batch(0, {true, {1, 2, 3}, 10});
    ASSERT_TRUE(LogCapture::instance().wait_for("Dropped 3 found nonces: queue full (limit 1024)"));
    const auto lines = LogCapture::instance().matching("Dropped ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    // Shares the connection queued and then dropped unsent count under the same reason.
    link_->submits_dropped = 4;
    EXPECT_EQ(miner_->view().shares_dropped.at("queue_full"), 7u);
}

TEST_F(MinerTest, MalformedPoolValuesAreRejectedWithAWarningAndChangeNothing) {
    launch();
    fake::release_fetches();
    const std::string header = encode_hex(pattern(180));
    const Bytes graffiti{'o', 'k'};
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> action;
        const char* warning;
    };
    const Case cases[] = {
        {"work before graffiti", [&] { return miner_->new_work(header, 1); }, "no graffiti"},
        {"good graffiti", [&] { return miner_->set_graffiti(graffiti); }, nullptr},
        {"good target", [&] { return miner_->set_target(kTargetHex); }, nullptr},
        {"short target", [&] { return miner_->set_target("abc"); }, "rejected target"},
        {"long target", [&] { return miner_->set_target(kTargetHex + "00"); }, "rejected target"},
        {"non-hex target", [&] { return miner_->set_target(std::string(64, 'z')); },
         "rejected target"},
        {"long graffiti", [&] { return miner_->set_graffiti(Bytes(33, 1)); }, "rejected graffiti"},
        {"non-hex header", [&] { return miner_->new_work(header + "x0", 2); }, "not hexadecimal"},
        {"odd header", [&] { return miner_->new_work(header + "0", 3); }, "not hexadecimal"},
        {"short header", [&] { return miner_->new_work(encode_hex(pattern(179)), 4); },
         "header of 179 bytes"},
        {"long header", [&] { return miner_->new_work(encode_hex(pattern(1025)), 5); },
         "header of 1025 bytes"},
    };
    for (const Case& c : cases) {
        const std::size_t before = warnings().size();
        run(c.action());
        const auto after = warnings();
        if (c.warning == nullptr) {
            EXPECT_EQ(after.size(), before) << c.name;
            continue;
        }
        ASSERT_EQ(after.size(), before + 1) << c.name;
        EXPECT_THAT(after.back().message, ::testing::HasSubstr(c.warning)) << c.name;
        EXPECT_EQ(after.back().target, "tazmer_oremill::miner");
    }

    // The longest header the engines take still passes, with the last good target; the
    // refused graffiti cleared the stored one, so the pool's next good one is used.
    run(miner_->set_graffiti(graffiti));
    run(miner_->new_work(encode_hex(pattern(1024)), 6));
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 1));
    const auto prepares = fake::calls(Call::kPrepare, 0);
    ASSERT_EQ(prepares.size(), 1u);
    EXPECT_EQ(prepares[0].data.size(), 1016u);
    EXPECT_EQ(prepares[0].data[140], 'o');
    EXPECT_EQ(prepares[0].data[142], 0);
    EXPECT_EQ(prepares[0].target, decode_hex(kTargetHex).value());
}

TEST_F(MinerTest, StopEndsTheWorkersAndLaterRequestsAreDroppedWithoutWaiting) {
    launch(2);
    run(miner_->set_graffiti({'g'}));
    run(miner_->set_target(kAnyNonce));
    run(miner_->new_work(encode_hex(pattern(180)), 1));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 1, 1));
    run(miner_->stop());
    fake::release_fetches();
    ASSERT_TRUE(fake::wait_for_no_engines());
    EXPECT_EQ(link_->stops.load(), 1);
    EXPECT_FALSE(miner_->meter()->running());
    auto stop_lines = LogCapture::instance().matching("miner stop.");
    ASSERT_EQ(stop_lines.size(), 1u);
    EXPECT_EQ(stop_lines[0].level, spdlog::level::debug);

    std::this_thread::sleep_for(2500ms);  // the mining task's grace period
    // None may wait for a reader that is gone.
    for (std::size_t i = 0; i < 2000; ++i) run(miner_->wait_for_work());
    run(miner_->new_work(encode_hex(pattern(180)), 2));
    EXPECT_TRUE(LogCapture::instance().matching("Error send").empty());
}

TEST_F(MinerTest, WithoutAGpuMiningEndsWithAnErrorAndStartReturns) {
    fake::reset(0);
    miner_ = Miner::create(pool_.get_executor(), meter::Meter::create(), link_);
    auto started = asio::co_spawn(pool_, miner_->start(), asio::use_future);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    started.get();
    auto errors = LogCapture::instance().matching("mining cannot start: no GPU is available");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, spdlog::level::err);
    run(miner_->wait_for_work());  // the queue is closed: no wait
}

// The launches of a job that new work replaced still report: their hits are checked and
// submitted under that job's request id while its connection lasts; the pool decides
// whether it still takes them.
TEST_F(MinerTest, HitsOfAReplacedJobAreSubmittedUnderThatJob) {
    launch();
    run(miner_->set_target(kAnyNonce));
    run(miner_->set_graffiti({'g'}));
    run(miner_->new_work(encode_hex(pattern(180)), 7));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 0, 1));
    run(miner_->new_work(encode_hex(pattern(180)), 8));
    // The new work is on its way to the worker once the mining task took it.
    for (int i = 0; i < 1000 && miner_->view().pool.job_request_id != 8u; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    testing::FakeBatch of_job_7{true, {5}, 100};
    of_job_7.search = 1;
    fake::push_batch(0, of_job_7);  // the fetch that sees the new work
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 2));
    fake::push_batch(0, of_job_7);  // a launch of job 7 collected after the switch
    testing::FakeBatch of_job_8{true, {6}, 100};
    of_job_8.lost_hits = 4;
    fake::push_batch(0, of_job_8);
    EXPECT_THAT(link_->wait_for_shares(3),
                ElementsAre(Pair(7u, "0000000000000005"), Pair(7u, "0000000000000005"),
                            Pair(8u, "0000000000000006")));
    EXPECT_EQ(miner_->view().gpus.at(0).hits_lost, 4u);
}

// A GPU whose results fail the CPU check ten times in a row is down; one whose failures
// are broken by good results mines on with them counted.
TEST_F(MinerTest, TenResultsInARowFailingTheCpuCheckTakeTheGpuDown) {
    launch(2);
    run(miner_->set_target("7f" + std::string(62, 'f')));  // half the nonces meet it
    run(miner_->set_graffiti({'g'}));
    run(miner_->new_work(encode_hex(pattern(180)), 3));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 0, 1));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 1, 1));
    // The header as the GPUs search it: the graffiti padded into place.
    Bytes header = pattern(180);
    std::fill(header.begin() + 148, header.end(), 0);
    header[148] = 'g';
    std::array<std::uint8_t, 32> target{};
    target.fill(0xff);
    target[0] = 0x7f;
    std::vector<std::uint64_t> good;
    std::vector<std::uint64_t> bad;
    for (std::uint64_t nonce = 0; good.size() < 2 || bad.size() < 19; ++nonce) {
        (meets_target(share_digest(header, nonce), target) ? good : bad).push_back(nonce);
    }
    // GPU 0: nine bad, one good, nine bad. GPU 1: ten bad, in two records.
    std::vector<std::uint64_t> broken(bad.begin(), bad.begin() + 9);
    broken.push_back(good[0]);
    broken.insert(broken.end(), bad.begin() + 9, bad.begin() + 18);
    fake::push_batch(0, {true, broken, 100});
    fake::push_batch(1, {true, {bad.begin(), bad.begin() + 4}, 100});
    fake::push_batch(1, {true, {bad.begin() + 4, bad.begin() + 10}, 100});
    ASSERT_TRUE(LogCapture::instance().wait_for("GPU 1 is down: its results fail the CPU check"));
    EXPECT_THAT(link_->wait_for_shares(1), ElementsAre(Pair(3u, randomness_text(good[0]))));
    const auto view = miner_->view();
    EXPECT_EQ(view.gpus.at(0).state, "mining");
    EXPECT_EQ(view.gpus.at(0).hardware_errors, 18u);
    EXPECT_EQ(view.gpus.at(1).state, "down");
    EXPECT_EQ(view.gpus.at(1).hardware_errors, 10u);
    EXPECT_EQ(LogCapture::instance().matching("is down").size(), 1u);
}

}  // namespace
}  // namespace tazmer::miner
