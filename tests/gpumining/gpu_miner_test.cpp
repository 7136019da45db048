#include "gpumining/gpu_miner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <thread>

#include "gpumining/engine.hpp"
#include "gpumining/fake_engine.hpp"
#include "support/log_capture.hpp"

namespace tazmer::gpumining {
namespace {

using testing::Call;
using testing::FakeBatch;
namespace fake = testing::fake_engine;
using ::testing::ElementsAre;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint8_t> make_header(std::uint8_t fill, std::size_t size = 180) {
    std::vector<std::uint8_t> header(size, fill);
    for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(0xa0 + i);
    return header;
}

const std::vector<std::uint8_t> kTarget(32, 0x11);

std::vector<Call> kinds(std::int32_t gpu) {
    std::vector<Call> out;
    for (const auto& call : fake::calls()) {
        if (call.gpu == gpu) out.push_back(call.kind);
    }
    return out;
}

class GpuMinerTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::LogCapture::instance().clear(); }

    GpuMiner& start(std::int32_t gpus) {
        fake::reset(gpus);
        Result<GpuMiner> miner = GpuMiner::create();
        if (!miner) throw std::runtime_error(miner.error());
        miner_.emplace(std::move(miner.value()));
        return *miner_;
    }

    // Ends every worker, wherever it is, so no engine outlives the test.
    void TearDown() override {
        if (miner_) miner_->stop();
        fake::release_fetches();
        fake::end_hangs();
        EXPECT_TRUE(fake::wait_for_no_engines());
        miner_.reset();
    }

    // Sums hash counts until `expected` arrived (bounded), then returns the total.
    static std::uint64_t drain_hashes(GpuMiner& miner, std::uint64_t expected) {
        std::uint64_t total = 0;
        for (int i = 0; i < 500 && total < expected; ++i) {
            total += miner.take_hash_count();
            if (total < expected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return total + miner.take_hash_count();
    }

    std::optional<GpuMiner> miner_;
};

TEST_F(GpuMinerTest, QueryReturnsTheEngineIndexesOrItsError) {
    struct Case {
        std::int32_t count;
        bool succeeds;
        std::size_t expected_size;
    };
    for (const Case& c : {Case{0, true, 0}, Case{3, true, 3}, Case{150, true, 100}}) {
        fake::reset(c.count, c.succeeds);
        auto list = query_engine_gpus();
        ASSERT_TRUE(list);
        ASSERT_EQ(list.value().size(), c.expected_size);
        for (std::size_t i = 0; i < c.expected_size; ++i) EXPECT_EQ(list.value()[i], int(i));
    }
    fake::reset(2, false);
    auto failed = query_engine_gpus();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Can not get indexes of cuda-capable GPUs.");
}

TEST_F(GpuMinerTest, CreationFailsWithoutGpusOrWhenTheQueryFails) {
    fake::reset(0);
    auto none = GpuMiner::create();
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error(), ::testing::HasSubstr("no GPU"));
    fake::reset(1, false);
    auto failed = GpuMiner::create();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Can not get indexes of cuda-capable GPUs.");
    EXPECT_EQ(fake::live_engines(), 0u);
}

TEST_F(GpuMinerTest, WorkersSplitTheNonceSpaceWithoutOverlap) {
    for (std::int32_t gpus : {1, 2, 3}) {
        GpuMiner& miner = start(gpus);
        EXPECT_EQ(miner.worker_count(), std::size_t(gpus));
        miner.new_work(make_header(1), kTarget, 1);
        const std::uint64_t range = kMax / std::uint64_t(gpus);
        for (std::int32_t gpu = 0; gpu < gpus; ++gpu) {
            ASSERT_TRUE(fake::wait_for(Call::kFind, gpu, 1));
            auto find = fake::calls(Call::kFind, gpu).at(0);
            EXPECT_EQ(find.start, std::uint64_t(gpu) * range) << gpus << " gpus";
            EXPECT_EQ(find.end, find.start + range) << gpus << " gpus";
        }
        TearDown();
    }
    // The edge values, written out: two GPUs split at floor((2^64 - 1) / 2).
    EXPECT_EQ(kMax / 2, 9'223'372'036'854'775'807u);
}

TEST_F(GpuMinerTest, SearchesTheHeaderTailAndReportsFoundNoncesWithTheirRequestId) {
    GpuMiner& miner = start(1);
    std::vector<std::uint8_t> header = make_header(0x33, 200);
    miner.new_work(header, kTarget, 42);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));
    auto prepare = fake::calls(Call::kPrepare, 0).at(0);
    EXPECT_EQ(prepare.data, std::vector<std::uint8_t>(header.begin() + 8, header.end()));
    EXPECT_EQ(prepare.target, kTarget);

    fake::push_batch(0, {true, {5, 6}, 1000});
    fake::push_batch(0, {true, {}, 50});  // nothing found: only a hash count
    ASSERT_TRUE(fake::wait_for_fetch(0, 3));
    EXPECT_EQ(drain_hashes(miner, 1050), 1050u);
    auto blocks = miner.get_found_block();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_THAT(blocks[0].nonces, ElementsAre(5, 6));
    EXPECT_EQ(blocks[0].job_number, 42u);
    EXPECT_TRUE(miner.get_found_block().empty());
    EXPECT_EQ(testing::LogCapture::instance().matching("Gpu 0 Found 2 valid nonce").size(), 1u);
}

// Nonces and hash counts keep the GPU they came from, so every figure can be per GPU.
TEST_F(GpuMinerTest, FoundNoncesAndHashCountsAreToldApartPerGpu) {
    GpuMiner& miner = start(2);
    miner.new_work(make_header(1), kTarget, 9);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));
    ASSERT_TRUE(fake::wait_for_fetch(1, 1));
    fake::push_batch(1, {true, {7}, 300});
    fake::push_batch(0, {true, {3, 4}, 100});
    ASSERT_TRUE(fake::wait_for_fetch(0, 2));
    ASSERT_TRUE(fake::wait_for_fetch(1, 2));
    EXPECT_EQ(miner.take_hash_count(1), 300u);
    EXPECT_EQ(miner.take_hash_count(0), 100u);
    EXPECT_EQ(miner.take_hash_count(), 0u);
    auto found = miner.take_found();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].worker, 0u);
    EXPECT_THAT(found[0].block.nonces, ElementsAre(3, 4));
    EXPECT_EQ(found[1].worker, 1u);
    EXPECT_THAT(found[1].block.nonces, ElementsAre(7));
    EXPECT_EQ(miner.gpu_index(1), 1);
}

// New work replaces the search without stopping it: what the old job's launches still
// report, the fetch that saw the work included, goes up under the old job's number.
TEST_F(GpuMinerTest, NewWorkReplacesTheSearchAndEveryHitKeepsTheJobItWasFoundFor) {
    GpuMiner& miner = start(2);
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(1, 1));
    miner.new_work(make_header(2), kTarget, 2);
    fake::push_batch(1, {true, {77}, 300});
    ASSERT_TRUE(fake::wait_for_fetch(1, 2));

    EXPECT_THAT(kinds(1), ElementsAre(Call::kCreate, Call::kPrepare, Call::kFind, Call::kFetch,
                                      Call::kPrepare, Call::kFind, Call::kFetch));
    auto finds = fake::calls(Call::kFind, 1);
    EXPECT_EQ(finds[1].start, finds[0].start);
    EXPECT_EQ(fake::calls(Call::kPrepare, 1)[1].data[0], 2);

    // The old search's queued launches, an end marker of it (a replaced search reports
    // none, and one would not end the new search), then the new search's.
    FakeBatch late{true, {88}, 200};
    late.search = 1;
    FakeBatch old_marker{false, {}, 0};
    old_marker.search = 1;
    fake::push_batch(1, late);
    fake::push_batch(1, old_marker);
    fake::push_batch(1, {true, {78}, 10});
    ASSERT_TRUE(fake::wait_for_fetch(1, 5));
    EXPECT_EQ(drain_hashes(miner, 510), 510u);
    EXPECT_THAT(miner.get_found_block(),
                ElementsAre(FoundBlock{{77}, 1}, FoundBlock{{88}, 1}, FoundBlock{{78}, 2}));
    EXPECT_TRUE(fake::calls(Call::kStop, 1).empty());
    EXPECT_EQ(miner.gpu_statuses()[1].state, GpuState::kMining);
}

// Pause ends the search, and the launches it had queued are collected to its end marker
// with their hits and hashes.
TEST_F(GpuMinerTest, PauseStopsTheSearchKeepingWhatItsLaunchesFound) {
    GpuMiner& miner = start(1);
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));
    miner.pause();
    // The second is still queued when the worker stops the search.
    fake::push_batches(0, {{true, {9}, 10}, {true, {10}, 20}});
    ASSERT_TRUE(fake::wait_for(Call::kStop, 0, 1));
    ASSERT_TRUE(fake::wait_for_fetch(0, 3));
    EXPECT_EQ(drain_hashes(miner, 30), 30u);
    EXPECT_THAT(miner.get_found_block(), ElementsAre(FoundBlock{{9}, 1}, FoundBlock{{10}, 1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake::calls(Call::kFetch, 0).size(), 3u) << "fetched past the end marker";
    EXPECT_EQ(miner.gpu_statuses()[0].state, GpuState::kPaused);

    miner.new_work(make_header(3), kTarget, 3);
    ASSERT_TRUE(fake::wait_for_fetch(0, 4));
    EXPECT_THAT(kinds(0),
                ElementsAre(Call::kCreate, Call::kPrepare, Call::kFind, Call::kFetch, Call::kStop,
                            Call::kFetch, Call::kFetch, Call::kPrepare, Call::kFind, Call::kFetch));
}

TEST_F(GpuMinerTest, CommandsWaitingTogetherCollapseToTheLastOrToStop) {
    GpuMiner& miner = start(1);
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));
    miner.new_work(make_header(2), kTarget, 2);
    miner.pause();
    miner.new_work(make_header(3), kTarget, 3);
    fake::push_batch(0, {true, {}, 1});
    ASSERT_TRUE(fake::wait_for_fetch(0, 2));
    auto prepares = fake::calls(Call::kPrepare, 0);
    ASSERT_EQ(prepares.size(), 2u);
    EXPECT_EQ(prepares[1].data[0], 3);

    miner.pause();
    miner.stop();
    miner.new_work(make_header(4), kTarget, 4);
    fake::push_batch(0, {true, {}, 1});
    ASSERT_TRUE(fake::wait_for_no_engines());
    EXPECT_EQ(fake::calls(Call::kPrepare, 0).size(), 2u);
}

TEST_F(GpuMinerTest, StopFinalizesEveryEngineAndLaterCommandsReportTheEndedWorkers) {
    GpuMiner& miner = start(2);
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));  // worker 0 searches; worker 1 may be anywhere
    // ...but it has its engine, or "no engines" could be seen before it made one.
    ASSERT_TRUE(fake::wait_for(Call::kCreate, 1, 1));
    miner.stop();
    fake::release_fetches();
    ASSERT_TRUE(fake::wait_for_no_engines());
    EXPECT_EQ(kinds(0).back(), Call::kFinalize);
    EXPECT_EQ(kinds(1).back(), Call::kFinalize);

    auto& log = testing::LogCapture::instance();
    miner.new_work(make_header(2), kTarget, 2);
    miner.pause();
    EXPECT_EQ(log.matching(" Error send Command::NewWork: ").size(), 2u);
    EXPECT_EQ(log.matching(" Error send Command::Pause: ").size(), 2u);
    for (const auto& line : log.matching(" Error send Command::")) {
        EXPECT_EQ(line.level, spdlog::level::err);
        EXPECT_EQ(line.target, "tazmer_oremill::gpumining");
    }
}

TEST_F(GpuMinerTest, EndOfRangeMarkerNeitherResendsNorFetchesAgain) {
    GpuMiner& miner = start(1);
    miner.new_work(make_header(1), kTarget, 4);
    fake::push_batch(0, {true, {1, 2}, 20});
    fake::push_batch(0, {false, {}, 0});
    ASSERT_TRUE(fake::wait_for(Call::kEndReason, 0, 1));
    // Give a wrongly looping worker time to fetch again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fake::calls(Call::kFetch, 0).size(), 2u);
    EXPECT_EQ(miner.gpu_statuses()[0].state, GpuState::kPaused);
    EXPECT_EQ(miner.get_found_block().size(), 1u);
    EXPECT_EQ(drain_hashes(miner, 20), 20u);

    miner.new_work(make_header(2), kTarget, 5);
    ASSERT_TRUE(fake::wait_for_fetch(0, 3));
    EXPECT_EQ(fake::calls(Call::kPrepare, 0).size(), 2u);
}

TEST_F(GpuMinerTest, AWorkerWhoseEngineFailsEndsAndTheOthersMine) {
    fake::reset(2);
    fake::fail_create_for(0);
    auto created = GpuMiner::create();
    ASSERT_TRUE(created);
    miner_.emplace(std::move(created.value()));
    GpuMiner& miner = *miner_;
    auto& log = testing::LogCapture::instance();
    ASSERT_TRUE(log.wait_for("Failed to create blake3 handler."));
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(1, 1));
    EXPECT_EQ(log.matching(" Error send Command::NewWork: ").size(), 1u);
    EXPECT_TRUE(fake::calls(Call::kPrepare, 0).empty());
}

TEST_F(GpuMinerTest, WorkersEndWhenTheirCommandChannelCloses) {
    start(1);
    ASSERT_TRUE(fake::wait_for(Call::kCreate, 0, 1));
    miner_.reset();
    EXPECT_TRUE(fake::wait_for_no_engines());

    start(1).new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));
    miner_.reset();
    fake::push_batch(0, {true, {3}, 5});
    EXPECT_TRUE(fake::wait_for_no_engines());
    // The search is stopped and collected to its end before the engine goes.
    EXPECT_THAT(kinds(0), ElementsAre(Call::kCreate, Call::kPrepare, Call::kFind, Call::kFetch,
                                      Call::kStop, Call::kFetch, Call::kFinalize));
    EXPECT_TRUE(testing::LogCapture::instance().matching("Error sending found block").empty());
}

// A failing engine hands the worker empty records between its retries and then ends the
// search as failed: the worker still takes its commands, retries the same work from where
// the search got to, and after three failures in a row gives that GPU no more work while
// the other mines on.
TEST_F(GpuMinerTest, FailedSearchesAreRetriedWhereTheyStoppedUntilTheGpuIsDown) {
    GpuMiner& miner = start(2);
    const std::uint64_t range = kMax / 2;
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));
    fake::push_batch(1, {true, {}, 100});
    fake::push_batch(1, {true, {}, 0});  // a failed launch's wake-up
    fake::push_batch(1, {false, {}, 0, TAZMER_SEARCH_FAILED, "launch refused"});
    fake::push_batch(1, {false, {}, 0, TAZMER_SEARCH_FAILED, "launch refused"});
    fake::push_batch(1, {false, {}, 0, TAZMER_SEARCH_FAILED, "launch refused again"});
    auto& log = testing::LogCapture::instance();
    ASSERT_TRUE(log.wait_for("GPU 1 is down: "));

    const auto finds = fake::calls(Call::kFind, 1);
    ASSERT_EQ(finds.size(), 3u);
    EXPECT_EQ(finds[0].start, range);
    EXPECT_EQ(finds[1].start, range + 100) << "the retry searched the covered nonces again";
    EXPECT_EQ(finds[2].start, range + 100);
    EXPECT_EQ(log.matching("Gpu 1 search failed: launch refused; trying again").size(), 2u);
    EXPECT_THAT(log.matching("GPU 1 is down: "),
                ElementsAre(::testing::Field(
                    &testing::LogLine::message,
                    "GPU 1 is down: 3 searches failed in a row, the last with: launch refused "
                    "again")));
    EXPECT_TRUE(miner.any_gpu_down());
    EXPECT_FALSE(miner.every_gpu_down());
    EXPECT_EQ(miner.gpu_statuses()[0].state, GpuState::kMining);
    EXPECT_EQ(miner.gpu_statuses()[1].state, GpuState::kDown);
    EXPECT_FALSE(miner.health_exit_reason());

    // New work reaches only the GPU that is not down.
    miner.new_work(make_header(2), kTarget, 2);
    fake::push_batch(0, {true, {}, 10});  // GPU 0's fetch returns and it sees the work
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake::calls(Call::kPrepare, 1).size(), 3u);
    EXPECT_EQ(log.matching("is down").size(), 1u);
}

// Too hot pauses one GPU: its launches in flight still deliver, new jobs pass it by, its
// stall clock does not run and it is no fault. Cooled, it takes the same job back where it
// stopped (no share found twice), or the newer job from its range's start.
TEST_F(GpuMinerTest, ATooHotGpuIsPausedAloneAndTakesTheCurrentJobBackOnceCool) {
    GpuMiner& miner = start(2);
    const std::uint64_t range = kMax / 2;
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));
    ASSERT_TRUE(fake::wait_for_fetch(1, 1));
    miner.set_too_hot(1, true);
    fake::push_batches(1, {{true, {9}, 10}, {true, {10}, 20}});
    ASSERT_TRUE(fake::wait_for(Call::kStop, 1, 1));
    ASSERT_TRUE(fake::wait_for_fetch(1, 3));
    EXPECT_EQ(drain_hashes(miner, 30), 30u);
    EXPECT_THAT(miner.take_found(),
                ElementsAre(::testing::Field(&GpuMiner::WorkerFound::block, FoundBlock{{9}, 1}),
                            ::testing::Field(&GpuMiner::WorkerFound::block, FoundBlock{{10}, 1})));
    EXPECT_EQ(miner.gpu_statuses()[1].state, GpuState::kTooHot);
    EXPECT_EQ(miner.gpu_statuses()[0].state, GpuState::kMining);
    EXPECT_TRUE(fake::calls(Call::kStop, 0).empty());

    miner.set_too_hot(1, false);
    ASSERT_TRUE(fake::wait_for(Call::kFind, 1, 2));
    EXPECT_EQ(fake::calls(Call::kFind, 1)[1].start, range + 30);
    EXPECT_EQ(fake::calls(Call::kPrepare, 1)[1].data[0], 1);

    miner.set_too_hot(1, true);
    fake::push_batch(1, {true, {}, 5});  // its fetch returns and it sees the pause
    ASSERT_TRUE(fake::wait_for(Call::kStop, 1, 2));
    miner.new_work(make_header(2), kTarget, 2);
    fake::push_batch(0, {true, {}, 10});  // GPU 0's fetch returns and it sees the work
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake::calls(Call::kPrepare, 1).size(), 2u);
    // Long after: GPU 0, mining, has stalled; GPU 1 has no work to stall on, and too hot
    // is not down, so not every GPU is.
    miner.check_stalls(GpuHealth::Clock::now() + std::chrono::hours(1000));
    EXPECT_EQ(miner.gpu_statuses()[0].state, GpuState::kDown);
    EXPECT_EQ(miner.gpu_statuses()[1].state, GpuState::kTooHot);
    EXPECT_FALSE(miner.every_gpu_down());
    EXPECT_FALSE(miner.health_exit_reason());

    miner.set_too_hot(1, false);
    ASSERT_TRUE(fake::wait_for(Call::kFind, 1, 3));
    EXPECT_EQ(fake::calls(Call::kPrepare, 1)[2].data[0], 2);
    EXPECT_EQ(fake::calls(Call::kFind, 1)[2].start, range);
}

TEST_F(GpuMinerTest, AStickyErrorTakesTheGpuDownAtOnceAndThenEveryGpuIsDown) {
    GpuMiner& miner = start(1);
    fake::fail_searches_of(0, TAZMER_SEARCH_DEVICE_LOST, "unspecified launch failure");
    miner.new_work(make_header(1), kTarget, 1);
    auto& log = testing::LogCapture::instance();
    ASSERT_TRUE(log.wait_for("GPU 0 is down: "));
    EXPECT_EQ(fake::calls(Call::kFind, 0).size(), 1u) << "a sticky error was retried";
    EXPECT_TRUE(miner.every_gpu_down());
    ASSERT_TRUE(miner.health_exit_reason());
    EXPECT_EQ(miner.health_exit_reason()->status, 3);
    EXPECT_EQ(miner.health_exit_reason()->line, "Every GPU is down, exiting");
    // The down worker still ends on Stop and finalizes its engine (TearDown checks).
}

// Hits a launch found beyond its result store are counted per GPU and told in one line a
// minute at most.
TEST_F(GpuMinerTest, LostHitsAreCountedPerGpuAndLoggedOnceAMinute) {
    GpuMiner& miner = start(2);
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(1, 1));
    FakeBatch overflowing{true, {1, 2}, 100};
    overflowing.lost_hits = 5;
    overflowing.store_capacity = 2;
    fake::push_batch(1, overflowing);
    overflowing.lost_hits = 3;
    fake::push_batch(1, overflowing);
    ASSERT_TRUE(fake::wait_for_fetch(1, 3));

    auto& log = testing::LogCapture::instance();
    const auto lines = log.matching("hits lost");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "GPU 1 [Fake GPU 1]: 5 hits lost: the result store holds 2 per launch");
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(miner.gpu_statuses()[1].hits_lost, 8u);
    EXPECT_EQ(miner.gpu_statuses()[0].hits_lost, 0u);
    EXPECT_EQ(miner.get_found_block().size(), 2u) << "the hits the store held still count";
}

// A launch that never finishes holds its worker inside the engine for good (fetch and stop
// both block). The watchdog runs outside it, takes that GPU down, and nothing the front end
// does waits for the stuck worker; the other GPU mines on.
TEST_F(GpuMinerTest, AHungGpuIsTakenDownFromOutsideItsWorkerAndNothingWaitsForIt) {
    using namespace std::chrono_literals;
    GpuMiner& miner = start(2);
    miner.new_work(make_header(1), kTarget, 1);
    ASSERT_TRUE(fake::wait_for_fetch(0, 1));
    ASSERT_TRUE(fake::wait_for_fetch(1, 1));
    fake::push_batch(1, {true, {}, 100});  // its first launch finished...
    ASSERT_TRUE(fake::wait_for_fetch(1, 2));
    fake::hang(1);  // ...the next never does
    fake::push_batch(1, {true, {5}, 100});
    const auto now = GpuHealth::Clock::now();

    auto& log = testing::LogCapture::instance();
    miner.check_stalls(now + 9s);  // within the 10 s floor
    EXPECT_FALSE(miner.any_gpu_down());
    miner.check_stalls(now + 11s);
    ASSERT_EQ(miner.gpu_statuses()[1].state, GpuState::kDown);
    // GPU 0 has not finished its first launch yet: it may still be building its program.
    EXPECT_EQ(miner.gpu_statuses()[0].state, GpuState::kMining);
    const auto down = log.matching("GPU 1 is down: ");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].message, "GPU 1 is down: no launch finished for 11 s");
    EXPECT_EQ(down[0].level, spdlog::level::err);
    EXPECT_FALSE(miner.health_exit_reason());

    // Commands to the stuck worker return at once; GPU 0 takes new work.
    const auto before = std::chrono::steady_clock::now();
    miner.new_work(make_header(2), kTarget, 2);
    fake::push_batch(0, {true, {}, 10});
    ASSERT_TRUE(fake::wait_for(Call::kPrepare, 0, 2));
    miner.pause();
    miner.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(fake::calls(Call::kPrepare, 1).size(), 1u);
    EXPECT_TRUE(fake::calls(Call::kStop, 1).empty());
    // TearDown releases the hung engine and waits for both to be finalized.
}

}  // namespace
}  // namespace tazmer::gpumining
