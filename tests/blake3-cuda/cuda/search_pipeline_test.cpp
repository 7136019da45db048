// The search thread on the stand-in runtime: stream rotation, collection, hits against the
// reference BLAKE3, stop and the top of the nonce space.

#include <gmock/gmock.h>

#include <algorithm>
#include <limits>
#include <set>

#include "cuda/sim/testing.hpp"
#include "sim_engine_fixture.hpp"

namespace tazmer::cuda::testing {
namespace {

using cuda_sim::testing::ApiEvent;
using cuda_sim::testing::EventKind;

class SearchPipelineTest : public SimEngineTest {
  protected:
    void SetUp() override {
        SimEngineTest::SetUp();
        engine = std::make_unique<EngineHandle>();
        ASSERT_TRUE(engine->created());
    }
    void TearDown() override {
        engine.reset();
        SimEngineTest::TearDown();
    }

    // Launches and stream synchronisations as "L<stream>" / "S<stream>", streams numbered
    // in order of first use.
    static std::vector<std::string> stream_trace(const std::vector<ApiEvent>& events) {
        std::vector<std::uint64_t> seen;
        std::vector<std::string> trace;
        for (const ApiEvent& e : events) {
            if (e.kind == EventKind::DeviceSynchronize) continue;
            auto at = std::find(seen.begin(), seen.end(), e.stream_id);
            if (at == seen.end()) at = seen.insert(seen.end(), e.stream_id);
            trace.push_back((e.kind == EventKind::Launch ? "L" : "S") +
                            std::to_string(at - seen.begin()));
        }
        return trace;
    }

    std::unique_ptr<EngineHandle> engine;
};

TEST_F(SearchPipelineTest, TwoLaunchRangeUsesTwoStreamsAndCollectsBothBeforeTheMarker) {
    prepare(engine->get(), header_tail(), kNoNonce);
    cuda_sim::testing::record_events(true);
    find_nonce_async(engine->get(), 1000, 1000 + 2 * kLaunchCoverage);
    const SearchTotals totals = fetch_until_marker(engine->get());
    EXPECT_THAT(stream_trace(cuda_sim::testing::take_events()),
                ::testing::ElementsAre("L0", "L1", "S0", "S1"));
    EXPECT_EQ(totals.hash_count, 2 * kLaunchCoverage);
    EXPECT_EQ(totals.launches, 2u);
}

// Two launches in flight: the third reuses the first stream once its launch is collected,
// and no launch waits for the whole device.
TEST_F(SearchPipelineTest, ThirdLaunchReusesTheFirstStreamAfterCollectingIt) {
    prepare(engine->get(), header_tail(), kNoNonce);
    cuda_sim::testing::record_events(true);
    find_nonce_async(engine->get(), 0, 3 * kLaunchCoverage);
    const SearchTotals totals = fetch_until_marker(engine->get());
    const auto events = cuda_sim::testing::take_events();
    EXPECT_THAT(stream_trace(events), ::testing::ElementsAre("L0", "L1", "S0", "L0", "S1", "S0"));
    EXPECT_EQ(totals.hash_count, 3 * kLaunchCoverage);
    // A launch is a whole number of waves of 16 blocks.
    for (const ApiEvent& e : events) {
        if (e.kind == EventKind::Launch) {
            EXPECT_EQ(e.grid % 16, 0u);
        }
    }
}

TEST_F(SearchPipelineTest, RecordsCarryTheStoreAndTheLaunchTime) {
    // Every nonce a hit: the store is sized for the whole launch, so nothing is lost, and
    // only the range's nonces are reported although the launch hashes a whole wave.
    prepare(engine->get(), header_tail(), kEveryNonce);
    const std::uint64_t start = 7'000'000;
    find_nonce_async(engine->get(), start, start + 100);
    const Fetched batch = fetch_one(engine->get());
    ASSERT_TRUE(batch.batch);
    EXPECT_EQ(batch.record.search, 1u);
    EXPECT_EQ(batch.record.hash_count, 100u);
    EXPECT_EQ(batch.record.lost_hits, 0u);
    EXPECT_EQ(batch.record.store_capacity, 4 * kLaunchCoverage + 1024);
    EXPECT_EQ(batch.record.launches, 1u);
    EXPECT_GT(batch.record.launch_time_us, 0u);
    std::vector<std::uint64_t> expected(100);
    for (std::uint64_t i = 0; i < 100; ++i) expected[i] = start + i;
    std::vector<std::uint64_t> found = batch.nonces;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);

    const Fetched marker = fetch_one(engine->get());
    EXPECT_FALSE(marker.batch);
    EXPECT_EQ(marker.record.search, 1u);
    EXPECT_EQ(marker.record.nonce_count, 0u);
}

TEST_F(SearchPipelineTest, FoundNoncesAreExactlyTheReferenceHits) {
    // About one nonce in 128 meets this target: hundreds of hits.
    Target target = kEveryNonce;
    target[0] = 0x01;
    const auto tail = header_tail();
    prepare(engine->get(), tail, target);
    const std::uint64_t start = 0x0123'4567'89AB'0000;
    find_nonce_async(engine->get(), start, start + kLaunchCoverage);
    const SearchTotals totals = fetch_until_marker(engine->get());
    ASSERT_EQ(totals.hash_count, kLaunchCoverage);

    const std::vector<std::uint64_t> expected =
        tazmer::testing::oracle_hits(start, kLaunchCoverage, tail, target);
    ASSERT_GT(expected.size(), 100u);
    std::vector<std::uint64_t> found = totals.nonces;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

// New work replaces a running search without a device-wide wait: the old search's queued
// launches finish and are reported under its number with its job's hits, then the new
// search's, and only the new one gets a marker.
TEST_F(SearchPipelineTest, NewWorkKeepsTheOldLaunchesAndQueuesBehindThem) {
    prepare(engine->get(), header_tail(), kEveryNonce);
    cuda_sim::testing::record_events(true);
    const std::uint64_t old_start = 1'000'000'000;
    EXPECT_EQ(find_nonce_async(engine->get(), old_start, ~std::uint64_t{0}), 1u);
    const Fetched first = fetch_one(engine->get());
    ASSERT_TRUE(first.batch);
    EXPECT_EQ(first.record.search, 1u);

    prepare(engine->get(), header_tail(), kNoNonce);
    const std::uint64_t new_start = 5;
    EXPECT_EQ(find_nonce_async(engine->get(), new_start, new_start + 2 * kLaunchCoverage), 2u);
    const SearchTotals rest = fetch_until_marker(engine->get());
    EXPECT_EQ(rest.marker_search, 2u);
    ASSERT_FALSE(rest.searches.empty());
    EXPECT_TRUE(std::is_sorted(rest.searches.begin(), rest.searches.end()));
    EXPECT_EQ(rest.searches.front(), 1u) << "the old search's queued launches were dropped";
    EXPECT_EQ(rest.searches.back(), 2u);
    // Every hit is the old job's (every nonce), inside the old range; the new job has none.
    for (const std::uint64_t nonce : rest.nonces) EXPECT_GE(nonce, old_start);
    EXPECT_FALSE(rest.nonces.empty());

    const auto events = cuda_sim::testing::take_events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const ApiEvent& e) {
                                return e.kind == EventKind::DeviceSynchronize ||
                                       (e.kind == EventKind::StreamSynchronize && e.stream_id == 0);
                            }),
              0);
}

TEST_F(SearchPipelineTest, StoppedSearchLeavesNothingForTheNextOne) {
    prepare(engine->get(), header_tail(), kEveryNonce);
    find_nonce_async(engine->get(), 0, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(fetch_one(engine->get()).batch);
    stop(engine->get());
    // The stopped search's queued launches come before its marker.
    const SearchTotals stopped = fetch_until_marker(engine->get());
    EXPECT_EQ(stopped.marker_search, 1u);
    EXPECT_EQ(search_end_reason(engine->get(), nullptr, 0), TAZMER_SEARCH_STOPPED);

    prepare(engine->get(), header_tail(), kNoNonce);
    find_nonce_async(engine->get(), 0, 1);
    const SearchTotals next = fetch_until_marker(engine->get());
    EXPECT_TRUE(next.nonces.empty());
    EXPECT_EQ(next.hash_count, 1u);
    EXPECT_THAT(next.searches, ::testing::Each(2u));
}

TEST_F(SearchPipelineTest, FinalizeRightAfterStopOutlivesTheLaunchesInFlight) {
    // Under AddressSanitizer a launch writing freed pinned buffers fails this test.
    prepare(engine->get(), header_tail(), kEveryNonce);
    find_nonce_async(engine->get(), 0, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(fetch_one(engine->get()).batch);
    stop(engine->get());
    engine.reset();
    EXPECT_TRUE(cuda_sim::testing::reload_devices());  // nothing left behind
}

// The last launches of a range hash past its end, into the next GPU's range or past 2^64
// (where the kernel's nonces wrap to 0): none of those hits is reported.
TEST_F(SearchPipelineTest, HitsStayInsideTheRangeAtItsEndAndAtTheTop) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::uint64_t start, end;
    };
    const Case cases[] = {
        {"boundary between two GPUs", 1'000'000, 1'000'000 + kLaunchCoverage / 2},
        {"top of the nonce space", top - kLaunchCoverage / 2 + 1, top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(engine->get(), header_tail(), kEveryNonce);
        find_nonce_async(engine->get(), c.start, c.end);
        const SearchTotals totals = fetch_until_marker(engine->get());
        EXPECT_EQ(totals.hash_count, c.end - c.start);
        EXPECT_EQ(totals.batches, 1);
        std::vector<std::uint64_t> found = totals.nonces;
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found.size(), c.end - c.start);
        EXPECT_EQ(found.front(), c.start);
        EXPECT_EQ(found.back(), c.end - 1);
        EXPECT_EQ(search_end_reason(engine->get(), nullptr, 0), TAZMER_SEARCH_RANGE_END);
    }
}

}  // namespace
}  // namespace tazmer::cuda::testing
