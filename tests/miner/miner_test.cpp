#include "miner/miner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <thread>

#include "gpumining/fake_engine.hpp"
#include "gpumining/log_capture.hpp"
#include "miner/hex.hpp"

namespace tazmer::miner {
namespace {

using testing::Call;
using testing::LogCapture;
namespace fake = testing::fake_engine;
using ::testing::ElementsAre;
using ::testing::Pair;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class FakePoolLink final : public PoolLink {
  public:
    std::atomic<bool> is_connected{true};
    std::atomic<int> stops{0};

    bool connected() const override { return is_connected.load(); }
    asio::awaitable<void> start() override { co_return; }
    asio::awaitable<void> stop() override {
        ++stops;
        co_return;
    }
    asio::awaitable<void> submit(std::uint32_t id, std::string randomness) override {
        std::lock_guard lock(mutex_);
        shares_.emplace_back(id, std::move(randomness));
        submitted_.notify_all();
        co_return;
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
    run(miner_->new_work(encode_hex(header), 1));  // before any target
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
    EXPECT_EQ(prepares[0].target, Bytes(32, 0));
    EXPECT_EQ(prepares[1].target, decode_hex(kTargetHex).value());
}

TEST_F(MinerTest, FoundBatchIsLoggedOnceThenSubmittedNonceByNonce) {
    launch();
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

TEST_F(MinerTest, SharesFoundWhileDisconnectedWaitAndKeepTheirRequestId) {
    launch();
    link_->is_connected = false;
    run(miner_->set_graffiti({'g'}));
    run(miner_->new_work(encode_hex(pattern(180)), 7));
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 0, 1));
    fake::push_batch(0, {true, {9}, 10});
    ASSERT_TRUE(fake::wait_for(Call::kFetch, 0, 2));
    run(miner_->new_work(encode_hex(pattern(180)), 8));
    fake::release_fetches();  // the worker goes on until the new work reaches it
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 2));
    std::this_thread::sleep_for(150ms);  // several ticks while disconnected
    EXPECT_TRUE(link_->wait_for_shares(0).empty());
    EXPECT_TRUE(LogCapture::instance().matching("Found shares").empty());

    link_->is_connected = true;
    EXPECT_THAT(link_->wait_for_shares(1), ElementsAre(Pair(7u, "0000000000000009")));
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

    // The longest header the engines take still passes, with the last good values.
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
    // More requests than the queue holds: none may wait for a reader that is gone.
    for (std::size_t i = 0; i < kRequestQueueCapacity + 10; ++i) run(miner_->wait_for_work());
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

}  // namespace
}  // namespace tazmer::miner
