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
}

TEST_F(SearchPipelineTest, FifthLaunchReusesTheFirstStreamAfterCollectingIt) {
    prepare(engine->get(), header_tail(), kNoNonce);
    cuda_sim::testing::record_events(true);
    find_nonce_async(engine->get(), 0, 5 * kLaunchCoverage);
    const SearchTotals totals = fetch_until_marker(engine->get());
    EXPECT_THAT(stream_trace(cuda_sim::testing::take_events()),
                ::testing::ElementsAre("L0", "L1", "L2", "L3", "S0", "L0", "S1", "S2", "S3", "S0"));
    EXPECT_EQ(totals.hash_count, 5 * kLaunchCoverage);
}

TEST_F(SearchPipelineTest, FullStoreReportsExactlyItsCapacity) {
    prepare(engine->get(), header_tail(), kEveryNonce);
    const std::uint64_t start = 7'000'000;
    find_nonce_async(engine->get(), start, start + 1);

    const Fetched batch = fetch_one(engine->get());
    ASSERT_TRUE(batch.batch);
    EXPECT_EQ(batch.count_out, 1024u);
    EXPECT_EQ(batch.hash_count, kLaunchCoverage);
    const std::set<std::uint64_t> distinct(batch.nonces.begin(), batch.nonces.end());
    EXPECT_EQ(distinct.size(), 1024u);
    EXPECT_GE(*distinct.begin(), start);
    EXPECT_LT(*distinct.rbegin(), start + kLaunchCoverage);

    const Fetched marker = fetch_one(engine->get());
    EXPECT_FALSE(marker.batch);
    EXPECT_EQ(marker.hash_count, 0u);
    EXPECT_EQ(marker.count_out, 0xDEADu);  // untouched by the marker
}

TEST_F(SearchPipelineTest, LaunchWithoutHitsStillReportsItsCoverage) {
    prepare(engine->get(), header_tail(), kNoNonce);
    find_nonce_async(engine->get(), 0, 1);
    const Fetched batch = fetch_one(engine->get());
    EXPECT_TRUE(batch.batch);
    EXPECT_EQ(batch.count_out, 0u);
    EXPECT_EQ(batch.hash_count, kLaunchCoverage);
    EXPECT_FALSE(fetch_one(engine->get()).batch);
}

TEST_F(SearchPipelineTest, FoundNoncesAreExactlyTheReferenceHits) {
    // About one nonce in 128 meets this target: hundreds of hits, below the store's capacity.
    Target target = kEveryNonce;
    target[0] = 0x01;
    const auto tail = header_tail();
    prepare(engine->get(), tail, target);
    const std::uint64_t start = 0x0123'4567'89AB'0000;
    find_nonce_async(engine->get(), start, start + 1);
    const SearchTotals totals = fetch_until_marker(engine->get());
    ASSERT_EQ(totals.hash_count, kLaunchCoverage);

    const std::vector<std::uint64_t> expected =
        tazmer::testing::oracle_hits(start, kLaunchCoverage, tail, target);
    ASSERT_GT(expected.size(), 100u);
    ASSERT_LT(expected.size(), 1024u);
    std::vector<std::uint64_t> found = totals.nonces;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

TEST_F(SearchPipelineTest, StoppedSearchLeavesNothingForTheNextOne) {
    prepare(engine->get(), header_tail(), kEveryNonce);
    cuda_sim::testing::record_events(true);
    find_nonce_async(engine->get(), 0, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(fetch_one(engine->get()).batch);
    stop(engine->get());

    prepare(engine->get(), header_tail(), kNoNonce);
    find_nonce_async(engine->get(), 0, 1);
    const SearchTotals next = fetch_until_marker(engine->get());
    EXPECT_TRUE(next.nonces.empty());
    EXPECT_EQ(next.hash_count, kLaunchCoverage);

    // The new search waited for the device before its first launch.
    const auto events = cuda_sim::testing::take_events();
    const auto second_start = std::find_if(events.rbegin(), events.rend(), [](const ApiEvent& e) {
        return e.kind == EventKind::DeviceSynchronize;
    });
    ASSERT_NE(second_start, events.rend());
    EXPECT_EQ(std::count_if(events.rbegin(), second_start,
                            [](const ApiEvent& e) { return e.kind == EventKind::Launch; }),
              1);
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

TEST_F(SearchPipelineTest, RangeEndingAtTheTopEndsThereInsteadOfWrapping) {
    prepare(engine->get(), header_tail(), kEveryNonce);
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t start = top - kLaunchCoverage / 2 + 1;
    find_nonce_async(engine->get(), start, top);

    // The one launch that reaches 2^64 is the last: no launch from a wrapped first nonce.
    const SearchTotals totals = fetch_until_marker(engine->get());
    EXPECT_EQ(totals.hash_count, kLaunchCoverage);
    EXPECT_EQ(totals.batches, 1);
    EXPECT_EQ(search_end_reason(engine->get(), nullptr, 0), 1);
}

}  // namespace
}  // namespace tazmer::cuda::testing
