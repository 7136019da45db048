/*
 * Implements quiet repeats over a map keyed by subject, and a simple per-period gate. note
 * compares the new condition with the stored one. A first sighting or a change resets the state
 * and is loud; a repeat is counted and stays quiet until the reminder period has passed since the
 * last loud line. LinePacer keeps only the time of the last line it let through.
 */
#include "stratum/stratum_client/repeat_log.hpp"

#include <fmt/format.h>

#include <utility>

namespace tazmer::stratum {

RepeatLog::RepeatLog(SteadyClock clock, std::chrono::steady_clock::duration reminder_period)
    : clock_(std::move(clock)), reminder_period_(reminder_period) {}

RepeatLog::Verdict RepeatLog::note(const std::string& subject, const std::string& condition) {
    const auto now = clock_();
    auto found = states_.find(subject);
    // A different condition for the same subject counts as new: its count restarts at 0 and this
    // loud line's time is stored.
    if (found == states_.end() || found->second.condition != condition) {
        states_[subject] = State{condition, now, 0};
        return Verdict{true, 0};
    }
    State& state = found->second;
    ++state.repeats;
    // Example with a 10-minute period: a repeat 9 minutes after the last loud line is quiet. One
    // at 10 minutes is loud, carries every repeat counted since (itself included), and starts a
    // new period with the count at 0.
    if (now - state.last_loud < reminder_period_) return Verdict{false, state.repeats};
    const Verdict reminder{true, state.repeats};
    state.last_loud = now;
    state.repeats = 0;
    return reminder;
}

void RepeatLog::clear(const std::string& subject) {
    states_.erase(subject);
}

std::optional<std::string> RepeatLog::condition(const std::string& subject) const {
    const auto found = states_.find(subject);
    if (found == states_.end()) return std::nullopt;
    return found->second.condition;
}

LinePacer::LinePacer(std::chrono::steady_clock::duration period, SteadyClock clock)
    : period_(period), clock_(std::move(clock)) {}

bool LinePacer::due() {
    const auto now = clock_();
    // The first call always passes, because last_ is still empty.
    if (last_ && now - *last_ < period_) return false;
    last_ = now;
    return true;
}

std::string with_repeats(std::string line, const RepeatLog::Verdict& verdict) {
    if (verdict.repeats == 0) return line;
    return fmt::format("{} (again; {} times since the last report)", line, verdict.repeats);
}

}  // namespace tazmer::stratum
