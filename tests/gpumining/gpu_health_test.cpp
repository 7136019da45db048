#include "gpumining/gpu_health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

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
        int exit_status;  // 0: mining goes on (without --exit_on_gpu_down)
    };
    const Case cases[] = {
        {"all mining", {GpuState::kMining, GpuState::kPaused}, false, false, 0},
        {"one of two down", {GpuState::kDown, GpuState::kMining}, false, true, 0},
        {"all down", {GpuState::kDown, GpuState::kDown}, true, true, 3},
        {"down and never started", {GpuState::kDown, GpuState::kNotStarted}, true, true, 3},
        {"down and still starting", {GpuState::kDown, GpuState::kStarting}, false, true, 0},
        {"one never started", {GpuState::kNotStarted, GpuState::kMining}, false, false, 0},
        {"none started", {GpuState::kNotStarted, GpuState::kNotStarted}, false, false, 1},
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

        const auto exit = health_exit_reason(health, false);
        EXPECT_EQ(exit ? exit->status : 0, c.exit_status);
        if (c.exit_status == 3) {
            EXPECT_EQ(exit->line, "Every GPU is down, exiting");
        } else if (c.exit_status == 1) {
            EXPECT_EQ(exit->line, "No GPU could be started, exiting");
        }
        const auto strict = health_exit_reason(health, true);
        EXPECT_EQ(strict ? strict->status : 0, c.any_down ? 3 : c.exit_status);
    }
}

}  // namespace
}  // namespace tazmer::gpumining
