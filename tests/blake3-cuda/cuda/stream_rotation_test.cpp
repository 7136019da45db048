// The CUDA engine's use of streams on the stand-in runtime, seen in its log of launches and
// synchronisations. What the interface functions report is tested for both engines in
// engine_suite.

#include <gmock/gmock.h>

#include <algorithm>

#include "cuda/sim/testing.hpp"
#include "sim_engine_fixture.hpp"

namespace tazmer::cuda::testing {
namespace {

using cuda_sim::testing::ApiEvent;
using cuda_sim::testing::EventKind;

class StreamRotationTest : public SimEngineTest {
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

TEST_F(StreamRotationTest, TwoLaunchRangeUsesTwoStreamsAndCollectsBothBeforeTheMarker) {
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
TEST_F(StreamRotationTest, ThirdLaunchReusesTheFirstStreamAfterCollectingIt) {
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

// New work replaces a running search without waiting for the whole device or the legacy
// stream: the old search's launches still run on their own streams.
TEST_F(StreamRotationTest, NewWorkWaitsForNoWholeDevice) {
    prepare(engine->get(), header_tail(), kEveryNonce);
    cuda_sim::testing::record_events(true);
    EXPECT_EQ(find_nonce_async(engine->get(), 1'000'000'000, ~std::uint64_t{0}), 1u);
    ASSERT_TRUE(fetch_one(engine->get()).batch);
    prepare(engine->get(), header_tail(), kNoNonce);
    EXPECT_EQ(find_nonce_async(engine->get(), 5, 5 + 2 * kLaunchCoverage), 2u);
    EXPECT_EQ(fetch_until_marker(engine->get()).marker_search, 2u);

    const auto events = cuda_sim::testing::take_events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const ApiEvent& e) {
                                return e.kind == EventKind::DeviceSynchronize ||
                                       (e.kind == EventKind::StreamSynchronize && e.stream_id == 0);
                            }),
              0);
}

}  // namespace
}  // namespace tazmer::cuda::testing
