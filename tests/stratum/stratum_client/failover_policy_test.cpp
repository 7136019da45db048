// The retry schedule and the failover decisions, from tables of attempt outcomes: no
// sockets, no timers. The random source is scripted or seeded, so every wait is exact.

#include "stratum/stratum_client/failover_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace tazmer::stratum {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Level = spdlog::level::level_enum;

// Base 2 s and cap 60 s: nominal waits of 2, 4, 8, 16 and 32 s, then 60 s instead of 64.
constexpr RetrySchedule kDefaultSchedule{2s, 60s};

}  // namespace

// Makes gtest print a LogLine as its level name and quoted text when an expectation on log lines
// fails.
void PrintTo(const LogLine& line, std::ostream* out) {
    *out << spdlog::level::to_string_view(line.level).data() << " \"" << line.text << "\"";
}

namespace {

// Always the shortest draw: every wait is half its nominal length (rounded up).
RandomSource shortest() {
    return [] { return std::uint64_t{0}; };
}

// Retry 1 waits the base, and each later retry doubles it until the cap; even the largest unsigned
// retry number still gives the cap.
TEST(RetryScheduleTest, TheNominalWaitDoublesFromTheBaseUpToTheCap) {
    const struct {
        RetrySchedule schedule;
        unsigned retry;
        std::chrono::milliseconds nominal;
    } cases[] = {
        {kDefaultSchedule, 1, 2s},
        {kDefaultSchedule, 2, 4s},
        {kDefaultSchedule, 5, 32s},
        {kDefaultSchedule, 6, 60s},
        {kDefaultSchedule, 7, 60s},
        {kDefaultSchedule, std::numeric_limits<unsigned>::max(), 60s},
        // Test settings: a base above the cap waits the cap; no base, no wait.
        {{500ms, 300ms}, 1, 300ms},
        {{0ms, 60s}, 9, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "retry " << c.retry << " base " << c.schedule.base.count());
        EXPECT_EQ(nominal_wait(c.schedule, c.retry), c.nominal);
    }
}

// The wait is half the nominal length rounded up, plus the draw modulo the number of steps up to
// the full length. 2000 ms spans 1000 to 2000, which is 1001 values, so a draw of 437 gives 1437
// and 1001 wraps to 1000; 3 ms spans 2 to 3; 1 ms has one value, so even the largest draw gives 1.
TEST(RetryScheduleTest, EachWaitIsDrawnBetweenHalfAndAllOfItsNominalLength) {
    const struct {
        std::chrono::milliseconds nominal;
        std::uint64_t random;
        std::chrono::milliseconds wait;
    } cases[] = {
        {2000ms, 0, 1000ms},    {2000ms, 1000, 2000ms},
        {2000ms, 1001, 1000ms},                 // the draw wraps round
        {2000ms, 437, 1437ms},  {3ms, 0, 2ms},  // half, rounded up
        {3ms, 1, 3ms},          {1ms, std::numeric_limits<std::uint64_t>::max(), 1ms},
        {0ms, 12345, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nominal.count() << " ms, random " << c.random);
        EXPECT_EQ(jittered_wait(c.nominal, c.random), c.wait);
    }
}

TEST(RetryScheduleTest, TheBackoffWalksTheScheduleAndResets) {
    // Each draw the longest of its step: the nominal schedule itself.
    std::vector<std::uint64_t> randoms{1000, 2000, 4000, 8000, 16000, 30000, 30000, 1000};
    std::size_t next = 0;
    RetryBackoff backoff(kDefaultSchedule, [&] { return randoms.at(next++); });
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(backoff.next_wait());
    EXPECT_THAT(waits, ElementsAre(2s, 4s, 8s, 16s, 32s, 60s, 60s));
    backoff.reset();
    EXPECT_EQ(backoff.next_wait(), 2s);
}

// A seeded source spreads the waits over the whole range and never leaves it.
TEST(RetryScheduleTest, SeededDrawsCoverTheRangeAndStayInIt) {
    // A fixed seed keeps the run repeatable. With base and cap both 2 s every nominal wait is 2 s,
    // so each wait must fall between 1 and 2 s, and the extremes must come within 10 ms of both
    // ends.
    std::mt19937_64 engine(20261212);
    RetryBackoff backoff({2s, 2s}, [&] { return engine(); });
    std::chrono::milliseconds lo = 2s;
    std::chrono::milliseconds hi = 0ms;
    for (int i = 0; i < 10000; ++i) {
        const auto wait = backoff.next_wait();
        ASSERT_GE(wait, 1s);
        ASSERT_LE(wait, 2s);
        lo = std::min(lo, wait);
        hi = std::max(hi, wait);
    }
    EXPECT_LT(lo, 1010ms);
    EXPECT_GT(hi, 1990ms);
}

// A failed attempt with only the pool and a failure reason set.
AttemptOutcome refused(std::size_t pool) {
    AttemptOutcome outcome;
    outcome.pool = pool;
    outcome.failure = "connection refused";
    return outcome;
}

// Subscribed, and ended (by the pool, or by the watchdog for `failure`) after `lasted`.
AttemptOutcome ended(std::size_t pool, std::chrono::steady_clock::duration lasted,
                     std::optional<std::string> failure = std::nullopt) {
    AttemptOutcome outcome;
    outcome.pool = pool;
    outcome.accepted = true;
    outcome.subscribed = true;
    outcome.subscribed_for = lasted;
    outcome.failure = std::move(failure);
    return outcome;
}

// A backup connection that ended because a probe found the primary.
AttemptOutcome probe_found_primary(std::size_t backup, std::chrono::steady_clock::duration lasted) {
    AttemptOutcome outcome = ended(backup, lasted);
    outcome.back_to_primary = true;
    return outcome;
}

// One row of a policy table: the outcome fed to after() and the decision expected for the next
// attempt.
struct Step {
    const char* what;
    AttemptOutcome outcome;
    std::size_t pool;  // of the next attempt
    bool switched;
    std::chrono::milliseconds wait;
};

// The same policy takes every outcome in turn, so a table is a sequence whose rows depend on the
// ones before.
void run_steps(FailoverPolicy& policy, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto decision = policy.after(step.outcome);
        EXPECT_EQ(decision.pool, step.pool);
        EXPECT_EQ(decision.switched, step.switched);
        EXPECT_EQ(decision.wait, step.wait);
    }
}

// Pools are named p0:3333, p1:3333 and so on. The tests below show 60 s as how long a subscription
// must last to reset the schedule, and 5 min as the first probe interval. Draws are always the
// shortest, and the clock is the real one unless another is passed.
FailoverPolicy policy_for(std::size_t pools, SteadyClock clock = std::chrono::steady_clock::now) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < pools; ++i) names.push_back("p" + std::to_string(i) + ":3333");
    return FailoverPolicy(std::move(names), FailoverSettings{kDefaultSchedule, 60s, 5min},
                          shortest(), std::move(clock));
}

// The waits below are the shortest draws: half of 2, 4, 8, 16, 32 and 60 s.
TEST(FailoverPolicyTest, WaitsGrowAcrossSwitchesAndALastingConnectionResetsThem) {
    // A pool is left after its third failure in a row, the wait schedule carries on across the
    // switch, and a short connection counts toward those three: refused, ended after 59 s and
    // refused again on the backup switches back to the primary.
    auto policy = policy_for(2);
    run_steps(policy,
              {
                  {"first failure: at most 2 s", refused(0), 0, false, 1s},
                  {"second", refused(0), 0, false, 2s},
                  {"third: the backup next, and no reset", refused(0), 1, true, 4s},
                  {"on the backup", refused(1), 1, false, 8s},
                  {"a short connection is a failure", ended(1, 59s), 1, false, 16s},
                  {"third on the backup: back round", refused(1), 0, true, 30s},
                  {"at the cap", refused(0), 0, false, 30s},
                  {"subscribed for 60 s: the schedule starts afresh", ended(0, 60s), 0, false, 1s},
                  {"and grows again from there", refused(0), 0, false, 2s},
                  {"ended by the watchdog after an hour: a reset too",
                   ended(0, 1h, "no line for 600 s"), 0, false, 1s},
              });
}

// With one pool there is nowhere to switch, however many failures come.
TEST(FailoverPolicyTest, ASinglePoolIsNeverLeft) {
    auto policy = policy_for(1);
    for (int i = 0; i < 10; ++i) {
        const auto decision = policy.after(refused(0));
        EXPECT_EQ(decision.pool, 0u);
        EXPECT_FALSE(decision.switched);
    }
}

TEST(FailoverPolicyTest, APrimaryFoundByAProbeIsTriedAtOnceAndAFailedReturnGoesStraightBack) {
    auto policy = policy_for(3);
    run_steps(policy, {
                          {"", refused(0), 0, false, 1s},
                          {"", refused(0), 0, false, 2s},
                          {"to the first backup", refused(0), 1, true, 4s},
                          {"", refused(1), 1, false, 8s},
                          {"", refused(1), 1, false, 16s},
                          {"to the second backup", refused(1), 2, true, 30s},
                      });
    EXPECT_EQ(policy.probe_interval(), 5min);
    // Each failed return to the primary doubles the probe interval: 5 min becomes 10, 20, 40, then
    // 60, where it stays. Both the return and the fallback to the working backup happen with no
    // wait.
    for (const auto interval : {10min, 20min, 40min, 60min, 60min}) {
        run_steps(policy,
                  {
                      {"probe found the primary", probe_found_primary(2, 5min), 0, true, 0s},
                      {"the return fails: the working backup, at once", refused(0), 2, true, 0s},
                  });
        EXPECT_EQ(policy.probe_interval(), interval);
    }
    // A return that lasts resets both the probe interval to 5 min and the wait schedule to its
    // first step.
    run_steps(policy, {
                          {"probe found the primary", probe_found_primary(2, 1h), 0, true, 0s},
                          {"the return works, then ends", ended(0, 2h), 0, false, 1s},
                      });
    EXPECT_EQ(policy.probe_interval(), 5min);
    // A backup that the probe ended within a minute does not reset the schedule.
    run_steps(policy, {
                          {"", refused(0), 0, false, 2s},
                          {"", refused(0), 0, false, 4s},
                          {"", refused(0), 1, true, 8s},
                          {"", probe_found_primary(1, 10s), 0, true, 0s},
                          {"", refused(0), 1, true, 0s},
                          {"the schedule goes on where it was", refused(1), 1, false, 16s},
                      });
}

// Doubling is capped at an hour: 40 min gives 60, not 80.
TEST(FailoverPolicyTest, TheProbeIntervalDoublesUpToAnHour) {
    const struct {
        std::chrono::milliseconds from;
        std::chrono::milliseconds to;
    } cases[] = {
        {5min, 10min},
        {40min, 1h},
        {1h, 1h},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailoverPolicy::doubled_probe_interval(c.from), c.to) << c.from.count();
    }
}

// A clock that moves only when advance() is called, so time-based log reminders are deterministic.
// clock() captures this, so the FakeClock must outlive any policy given that clock.
class FakeClock {
  public:
    SteadyClock clock() {
        return [this] { return now_; };
    }
    void advance(std::chrono::steady_clock::duration by) { now_ += by; }

  private:
    std::chrono::steady_clock::time_point now_{};
};

// A decision's lines in the order compared below: its report lines first, then its plan lines.
std::vector<LogLine> all_lines(const FailoverDecision& decision) {
    std::vector<LogLine> lines = decision.report;
    lines.insert(lines.end(), decision.plan.begin(), decision.plan.end());
    return lines;
}

// The first failure on a pool logs at info along with one warning; repeats drop to debug, and a
// switch names its pool at info only the first time. After ten minutes of fake time a repeat is
// logged at info again with its count since the last report, and a different failure text on the
// same pool is loud at once.
TEST(FailoverPolicyTest, EachLastingFaultIsLoggedOnceAcrossSwitchesThenReminded) {
    FakeClock time;
    auto policy = policy_for(2, time.clock());
    const LogLine failed0{Level::info, "Connection to pool(p0:3333) failed: connection refused"};
    const LogLine failed1{Level::info, "Connection to pool(p1:3333) failed: connection refused"};
    const LogLine to0{Level::info, "Switching to pool(p0:3333)"};
    const LogLine to1{Level::info, "Switching to pool(p1:3333)"};
    const LogLine warned{Level::warn, "Failed to connect to pool (p0:3333), retrying..."};
    // The form a repeated line takes: the same text at debug level.
    const auto quiet = [](LogLine line) {
        line.level = Level::debug;
        return line;
    };
    const struct {
        const char* what;
        AttemptOutcome outcome;
        std::vector<LogLine> lines;
    } steps[] = {
        {"first failure, and the one warning", refused(0), {failed0, warned}},
        {"unchanged", refused(0), {quiet(failed0)}},
        {"", refused(0), {quiet(failed0), to1}},
        {"", refused(1), {failed1}},
        {"", refused(1), {quiet(failed1)}},
        {"", refused(1), {quiet(failed1), to0}},
        {"round again: all quiet", refused(0), {quiet(failed0)}},
        {"", refused(0), {quiet(failed0)}},
        {"", refused(0), {quiet(failed0), quiet(to1)}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(all_lines(policy.after(step.outcome)), step.lines);
    }
    time.advance(10min);
    EXPECT_THAT(all_lines(policy.after(refused(1))),
                ElementsAre(LogLine{Level::info, failed1.text + " (again; 3 times since the last "
                                                                "report)"}));
    EXPECT_THAT(all_lines(policy.after(ended(1, 1s))),
                ElementsAre(LogLine{Level::info,
                                    "Connection to pool(p1:3333) failed: the connection ended "
                                    "within 60 s of the subscription"}));
    // A connection that works starts every count afresh.
    EXPECT_THAT(all_lines(policy.after(ended(1, 2h))), IsEmpty());
    // After the lasting connection, the refusal on p1 is logged at info again.
    EXPECT_THAT(all_lines(policy.after(refused(1))), ElementsAre(failed1));
}

// A pool that accepts, subscribes and drops the connection: "Connect pool success" and the
// closed stream are loud once, then quiet while it goes on; a lasting connection ends that.
TEST(FailoverPolicyTest, APoolThatAcceptsAndClosesIsLoggedOnce) {
    auto policy = policy_for(1);
    const LogLine success{Level::info, "Connect pool success(p0:3333)"};
    const LogLine closed{Level::err, "failed to read message from server"};
    // fault() returns the line to log for a fault on a pool: at the given level the first time,
    // and at debug while it repeats.
    const auto closed_line = [&] {
        return policy.fault(FailoverPolicy::Fault::kStreamClosed, 0, Level::err, "closed",
                            closed.text);
    };
    EXPECT_EQ(policy.connected(0), success);
    EXPECT_EQ(closed_line(), closed);
    // A session of 1 s is shorter than the 60 s needed to count as lasting, so the next success
    // and close lines are quiet.
    policy.after(ended(0, 1s));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(policy.connected(0).level, Level::debug);
        EXPECT_EQ(closed_line().level, Level::debug);
        policy.after(ended(0, 1s));
    }
    // Refused outright: the next success is news again.
    policy.after(refused(0));
    EXPECT_EQ(policy.connected(0), success);
    policy.after(ended(0, 1s));
    EXPECT_EQ(policy.connected(0).level, Level::debug);
    // 2 min is long enough to count as lasting, so both lines are loud again afterwards.
    policy.after(ended(0, 2min));
    EXPECT_EQ(policy.connected(0), success);
    EXPECT_EQ(closed_line(), closed);
}

// A connection the watchdog ended after a while is no failure, but its fault stays known:
// the same timeout on the next connection is a repeat.
TEST(FailoverPolicyTest, AWatchdogEndAfterALastingConnectionKeepsItsFaultQuiet) {
    auto policy = policy_for(1);
    const std::string line = "No line from pool(p0:3333) for 600 s, reconnecting";
    const auto timeout = [&] {
        return policy.fault(FailoverPolicy::Fault::kWorkTimeout, 0, Level::warn,
                            "no line for 600 s", line);
    };
    EXPECT_EQ(timeout(), (LogLine{Level::warn, line}));
    // Ten minutes subscribed is past 60 s, so the watchdog end produces no failure report, yet the
    // timeout fault is still remembered and logs at debug next time.
    const auto decision = policy.after(ended(0, 10min, "no line for 600 s"));
    EXPECT_THAT(decision.report, IsEmpty());
    EXPECT_EQ(timeout(), (LogLine{Level::debug, line}));
}

}  // namespace
}  // namespace tazmer::stratum
