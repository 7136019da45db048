#pragma once
// How loudly lines that may repeat for hours are logged. A pool that stays down, or
// keeps accepting and closing, would otherwise log the same lines every few seconds.
// Both take their clock from the caller, so tests need not wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tazmer::stratum {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A line about a subject (a pool, say) and its condition (why it failed). The first time
// the subject shows a condition the line is loud (logged at its own level); while the
// condition stays the same it is quiet (DEBUG), except for one loud reminder per period,
// which carries how many times it repeated since the last loud line.
class RepeatLog {
  public:
    static constexpr std::chrono::minutes kReminderPeriod{10};

    explicit RepeatLog(SteadyClock clock = std::chrono::steady_clock::now,
                       std::chrono::steady_clock::duration reminder_period = kReminderPeriod);

    struct Verdict {
        bool loud = true;
        // For a reminder: the repeats since the last loud line (the quiet ones and this
        // one). 0 for a new condition.
        std::uint64_t repeats = 0;
    };
    Verdict note(const std::string& subject, const std::string& condition);
    // The subject's condition is over: its next line is loud whatever it says.
    void clear(const std::string& subject);
    // The condition last noted for `subject`, if any.
    std::optional<std::string> condition(const std::string& subject) const;

  private:
    struct State {
        std::string condition;
        std::chrono::steady_clock::time_point last_loud;
        std::uint64_t repeats = 0;
    };
    SteadyClock clock_;
    std::chrono::steady_clock::duration reminder_period_;
    std::map<std::string, State> states_;
};

// At most one line per period: due() says whether one may go out now, and if so counts
// it as gone out.
class LinePacer {
  public:
    explicit LinePacer(std::chrono::steady_clock::duration period,
                       SteadyClock clock = std::chrono::steady_clock::now);
    bool due();

  private:
    std::chrono::steady_clock::duration period_;
    SteadyClock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// `line`, with the reminder's count when the verdict is one.
std::string with_repeats(std::string line, const RepeatLog::Verdict& verdict);

}  // namespace tazmer::stratum
