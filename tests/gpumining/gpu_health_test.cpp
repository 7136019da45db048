/*
 * Exercises GpuHealth's down rules and logging. Three failed searches in a row or one sticky
 * device error take a GPU down, and so do ten results in a row that fail the CPU check, or a stall
 * past the allowance. Down is final and logged once at error level. The exit status depends only
 * on GPUs that started. Stall tests pass explicit time points, so the clock never depends on real
 * time, and LogCapture is cleared first so only this test's lines are counted.
 */
#include "gpumining/gpu_health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tazmer::gpumining {
namespace {

// The expected down_reason names "e", the failure that crossed the threshold; "f" arrives after
// the GPU is down and changes neither the reason nor the log.
TEST(GpuHealthTest, DownAfterThreeFailuresInARowOrOneStickyErrorLoggedOnce) {
    testing::LogCapture::instance().clear();
    GpuHealth health({0, 1});
    health.set_state(0, GpuState::kMining);
    health.set_state(1, GpuState::kMining);

    EXPECT_FALSE(health.search_failed(0, TAZMER_SEARCH_FAILED, "a"));
    EXPECT_FALSE(health.search_failed(0, TAZMER_SEARCH_FAILED, "b"));
    health.searched(0);  // work done in between: the failures are no longer in a row
    EXPECT_FALSE(health.search_failed(0, TAZMER_SEARCH_FAILED, "c"));
    EXPECT_FALSE(health.search_failed(0, TAZMER_SEARCH_FAILED, "d"));
    EXPECT_TRUE(health.search_failed(0, TAZMER_SEARCH_FAILED, "e"));
    EXPECT_TRUE(health.search_failed(0, TAZMER_SEARCH_FAILED, "f"));
    health.set_state(0, GpuState::kMining);  // down is final

    // A DEVICE_LOST failure takes the GPU down on its first occurrence, without counting to three.
    EXPECT_TRUE(health.search_failed(1, TAZMER_SEARCH_DEVICE_LOST, "unspecified launch failure"));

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
    // exit_status 3 means every started GPU is down and 1 means none started; a never-started GPU
    // is ignored, while one still starting keeps the status at 0.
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
    // A down state is reached as in the test above, by a single DEVICE_LOST failure on a mining
    // GPU, rather than by set_state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GpuHealth health({0, 1});
        for (std::size_t k = 0; k < c.states.size(); ++k) {
            if (c.states[k] == GpuState::kDown) {
                health.set_state(k, GpuState::kMining);
                health.search_failed(k, TAZMER_SEARCH_DEVICE_LOST, "lost");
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
        // With the strict flag, any down GPU gives status 3; otherwise the result matches the
        // non-strict one, including 1 when none started.
        const auto strict = health_exit_reason(health, true);
        EXPECT_EQ(strict ? strict->status : 0, c.any_down ? 3 : c.exit_status);
    }
}

// After a launch, the allowance is max(10 s, 20 x expected launch time): 500 ms gives 10 s, 600 ms
// gives 12 s and 30 s gives 600 s. Before the first launch the floor is 120 s instead, so 10 s
// gives 200 s.
TEST(GpuHealthTest, StallAllowanceIsTheFloorOrTwentyLaunchesAndLongerBeforeTheFirst) {
    using namespace std::chrono_literals;
    struct Case {
        bool launched;
        std::chrono::microseconds expected;
        std::chrono::steady_clock::duration allowance;
    };
    const StallRule rule;
    for (const Case& c : {Case{true, 0us, 10s}, Case{true, 40ms, 10s}, Case{true, 500ms, 10s},
                          Case{true, 600ms, 12s}, Case{true, 30s, 600s}, Case{false, 0us, 120s},
                          Case{false, 10s, 200s}}) {
        EXPECT_EQ(rule.allowance(c.launched, c.expected), c.allowance)
            << c.launched << " " << c.expected.count();
    }
    // A shorter floor still takes 20 launches when they are larger: 20 x 10 ms = 200 ms < 300 ms
    // gives 300 ms, while 20 x 40 ms gives 800 ms.
    const StallRule shortened{std::chrono::milliseconds(300)};
    EXPECT_EQ(shortened.allowance(true, 10ms), 300ms);
    EXPECT_EQ(shortened.allowance(true, 40ms), 800ms);
}

// The stall clock on an injected time line: it runs only while the GPU mines with work
// given, restarts with each finished launch and whenever work or mining resumes, and its
// line tells how long nothing finished.
TEST(GpuHealthTest, StallClockRunsOnlyWhileTheGpuHasWork) {
    using namespace std::chrono_literals;
    testing::LogCapture::instance().clear();
    const auto t0 = GpuHealth::Clock::time_point{} + 1000h;
    // The constructor takes GPU numbers while the other calls take slots: slot 1 is GPU 3, which
    // is why its line says "GPU 3".
    GpuHealth health({0, 3});
    health.set_state(0, GpuState::kMining, t0);
    health.set_state(1, GpuState::kMining, t0);
    health.work_given(t0);

    health.check_stalls(t0 + 119s);  // no launch yet: 120 s to build and launch
    EXPECT_FALSE(health.any_gpu_down());
    health.launch_finished(0, t0 + 119s, 40ms);
    // Slot 0 gets 10 s (20 x 40 ms is below the floor) and slot 1 gets 40 s (20 x 2 s).
    health.launch_finished(1, t0 + 119s, 2s);  // a slow launch: 20 x 2 s
    // 9 s after slot 0's launch, below its 10 s allowance.
    health.check_stalls(t0 + 128s);
    EXPECT_FALSE(health.any_gpu_down());

    // Paused by the pool: no clock, however long.
    health.work_withdrawn();
    health.check_stalls(t0 + 5000s);
    EXPECT_FALSE(health.any_gpu_down());
    health.work_given(t0 + 5000s);
    // work_given restarted the clocks at 5000 s: 9 s passes, 10 s takes slot 0 down, and slot 1's
    // 40 s allowance is not reached.
    health.check_stalls(t0 + 5009s);
    EXPECT_FALSE(health.any_gpu_down());
    health.check_stalls(t0 + 5010s);
    EXPECT_TRUE(health.is_down(0));
    EXPECT_FALSE(health.is_down(1));

    // A GPU that waits for work (its range done) is not stalled either; mining again
    // restarts its clock.
    health.set_state(1, GpuState::kPaused);
    health.check_stalls(t0 + 9000s);
    EXPECT_FALSE(health.is_down(1));
    health.set_state(1, GpuState::kMining, t0 + 9000s);
    health.check_stalls(t0 + 9039s);
    EXPECT_FALSE(health.is_down(1));
    // Slot 1's clock restarted at 9000 s, so at 9039 s it is within its 40 s allowance and at 9041
    // s past it; the reason reports the 41 s elapsed.
    health.check_stalls(t0 + 9041s);
    EXPECT_TRUE(health.every_gpu_down());

    auto& log = testing::LogCapture::instance();
    EXPECT_THAT(
        log.matching("is down"),
        ::testing::ElementsAre(::testing::Field(&testing::LogLine::message,
                                                "GPU 0 is down: no launch finished for 10 s"),
                               ::testing::Field(&testing::LogLine::message,
                                                "GPU 3 is down: no launch finished for 41 s")));
    EXPECT_EQ(health.statuses()[1].down_reason, "no launch finished for 41 s");
}

TEST(GpuHealthTest, DownAfterTenResultsInARowFailTheCpuCheck) {
    testing::LogCapture::instance().clear();
    GpuHealth health({0, 1});
    health.set_state(0, GpuState::kMining);
    health.set_state(1, GpuState::kMining);
    // Every second result bad, and nine bad ones between good ones: never ten in a row.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(health.result_checked(0, i % 2 == 1));
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(health.result_checked(0, false));
    // Nine bad results then one good one: the run ends one short of ten.
    EXPECT_FALSE(health.result_checked(0, true));
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(health.result_checked(1, false));
    // The tenth bad result in a row takes slot 1 down; the good one after it cannot bring the GPU
    // back.
    EXPECT_TRUE(health.result_checked(1, false));
    EXPECT_TRUE(health.result_checked(1, true));  // down is final

    EXPECT_FALSE(health.is_down(0));
    EXPECT_TRUE(health.is_down(1));
    const auto lines = testing::LogCapture::instance().matching("is down");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "GPU 1 is down: its results fail the CPU check");
    EXPECT_EQ(lines[0].level, spdlog::level::err);
}

}  // namespace
}  // namespace tazmer::gpumining
