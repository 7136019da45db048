// Which repeated lines are loud, on a clock the test moves by hand.

#include "stratum/stratum_client/repeat_log.hpp"

#include <gtest/gtest.h>

namespace tazmer::stratum {
namespace {

using namespace std::chrono_literals;

class FakeClock {
  public:
    SteadyClock clock() {
        // The lambda reads now_, so time moves only through advance; it captures this, so the
        // FakeClock must outlive the RepeatLog or LinePacer given it.
        return [this] { return now_; };
    }
    void advance(std::chrono::steady_clock::duration by) { now_ += by; }

  private:
    std::chrono::steady_clock::time_point now_{};
};

// Trace for pool a: loud at minute 0, then quiet at 1 (1 repeat) and 9 (2). At 10 a full 10 min
// period has passed since the loud line, so it is loud with 3. The count then restarts: minute 19
// is quiet with 1.
TEST(RepeatLogTest, AnUnchangedConditionIsLoudOnceThenRemindsEveryPeriodWithItsCount) {
    FakeClock time;
    RepeatLog log(time.clock(), 10min);
    const struct {
        const char* step;
        std::chrono::minutes after;  // since the previous step
        const char* subject;
        const char* condition;  // nullptr: the subject is cleared
        bool loud;
        std::uint64_t repeats;
    } steps[] = {
        {"first failure", 0min, "pool a", "refused", true, 0},
        {"same again", 1min, "pool a", "refused", false, 1},
        {"another subject is apart", 0min, "pool b", "refused", true, 0},
        {"same, still within the period", 8min, "pool a", "refused", false, 2},
        {"the period is over: a reminder with the count", 1min, "pool a", "refused", true, 3},
        {"the period starts again at the reminder", 9min, "pool a", "refused", false, 1},
        {"a new reason is loud at once", 0min, "pool a", "timed out", true, 0},
        {"and is the one repeated now", 0min, "pool a", "timed out", false, 1},
        {"the condition ends", 0min, "pool a", nullptr, false, 0},
        {"after it, the same reason is new", 0min, "pool a", "timed out", true, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        time.advance(s.after);
        if (s.condition == nullptr) {
            // Clearing forgets the condition, so the next note of the same reason is loud with no
            // repeats.
            log.clear(s.subject);
            EXPECT_EQ(log.condition(s.subject), std::nullopt);
            continue;
        }
        const auto verdict = log.note(s.subject, s.condition);
        EXPECT_EQ(verdict.loud, s.loud);
        EXPECT_EQ(verdict.repeats, s.repeats);
        EXPECT_EQ(log.condition(s.subject), s.condition);
    }
}

TEST(RepeatLogTest, AReminderNamesItsCount) {
    // A count of 0 leaves the line as it is; otherwise the count is appended as a suffix.
    EXPECT_EQ(with_repeats("Connection to pool(p) failed: refused", {true, 0}),
              "Connection to pool(p) failed: refused");
    EXPECT_EQ(with_repeats("Connection to pool(p) failed: refused", {true, 299}),
              "Connection to pool(p) failed: refused (again; 299 times since the last report)");
}

TEST(LinePacerTest, AtMostOneLinePerPeriod) {
    FakeClock time;
    LinePacer pacer(1min, time.clock());
    const struct {
        std::chrono::seconds after;
        bool due;
    } steps[] = {{0s, true}, {0s, false}, {59s, false}, {1s, true}, {30s, false}, {300s, true}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        time.advance(steps[i].after);
        EXPECT_EQ(pacer.due(), steps[i].due) << "step " << i;
    }
}

}  // namespace
}  // namespace tazmer::stratum
