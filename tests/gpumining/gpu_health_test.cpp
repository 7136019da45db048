#include "gpumining/gpu_health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpumining/log_capture.hpp"

namespace tazmer::gpumining {
namespace {

TEST(GpuHealthTest, DownAfterThreeFailuresInARowOrOneStickyErrorLoggedOnce) {
    testing::LogCapture::instance().clear();
    GpuHealth health({0, 1});
    health.set_state(0, GpuState::kMining);
    health.set_state(1, GpuState::kMining);

    EXPECT_FALSE(health.search_failed(0, SearchOutcome::kFailed, "a"));
    EXPECT_FALSE(health.search_failed(0, SearchOutcome::kFailed, "b"));
    health.searched(0);  // work done in between: the failures are no longer in a row
    EXPECT_FALSE(health.search_failed(0, SearchOutcome::kFailed, "c"));
    EXPECT_FALSE(health.search_failed(0, SearchOutcome::kFailed, "d"));
    EXPECT_TRUE(health.search_failed(0, SearchOutcome::kFailed, "e"));
    EXPECT_TRUE(health.search_failed(0, SearchOutcome::kFailed, "f"));
    health.set_state(0, GpuState::kMining);  // down is final

    EXPECT_TRUE(health.search_failed(1, SearchOutcome::kDeviceLost, "unspecified launch failure"));

    const auto statuses = health.statuses();
    EXPECT_EQ(statuses[0].state, GpuState::kDown);
    EXPECT_EQ(statuses[0].down_reason, "3 searches failed in a row, the last with: e");
    EXPECT_EQ(statuses[1].state, GpuState::kDown);
    auto& log = testing::LogCapture::instance();
    EXPECT_THAT(log.matching("is down"), ::testing::SizeIs(2));
    ASSERT_EQ(log.matching("GPU 0 is down: ").size(), 1u);
    EXPECT_EQ(log.matching("GPU 0 is down: ")[0].level, spdlog::level::err);
    EXPECT_EQ(log.matching("GPU 1 is down: the device reported an error it keeps until the "
                           "process ends: unspecified launch failure")
                  .size(),
              1u);
}

// Only GPUs that started count: one that never started is neither down nor a reason to
// wait, one still starting may yet mine.
TEST(GpuHealthTest, EveryGpuDownCountsOnlyTheGpusThatStarted) {
    struct Case {
        const char* what;
        std::vector<GpuState> states;
        bool every_down;
        bool any_down;
    };
    const Case cases[] = {
        {"all mining", {GpuState::kMining, GpuState::kPaused}, false, false},
        {"one of two down", {GpuState::kDown, GpuState::kMining}, false, true},
        {"all down", {GpuState::kDown, GpuState::kDown}, true, true},
        {"down and never started", {GpuState::kDown, GpuState::kNotStarted}, true, true},
        {"down and still starting", {GpuState::kDown, GpuState::kStarting}, false, true},
        {"none started", {GpuState::kNotStarted, GpuState::kNotStarted}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GpuHealth health({0, 1});
        for (std::size_t k = 0; k < c.states.size(); ++k) {
            if (c.states[k] == GpuState::kDown) {
                health.set_state(k, GpuState::kMining);
                health.search_failed(k, SearchOutcome::kDeviceLost, "lost");
            } else {
                health.set_state(k, c.states[k]);
            }
        }
        EXPECT_EQ(health.every_gpu_down(), c.every_down);
        EXPECT_EQ(health.any_gpu_down(), c.any_down);

        set_exit_on_gpu_down(false);
        const auto exit_reason = health_exit_reason(health);
        EXPECT_EQ(exit_reason.has_value(), c.every_down);
        if (exit_reason) {
            EXPECT_EQ(*exit_reason, "Every GPU is down, exiting");
        }
        set_exit_on_gpu_down(true);
        EXPECT_EQ(health_exit_reason(health).has_value(), c.any_down);
        set_exit_on_gpu_down(false);
    }
}

}  // namespace
}  // namespace tazmer::gpumining
