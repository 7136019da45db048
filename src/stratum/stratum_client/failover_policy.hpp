#pragma once
// Where and when the pool client tries next, and what it says about it. No sockets and no
// timers: the client reports how each attempt ended and carries out the decision, so
// every rule here can be checked from a table of outcomes.
//
// The rules: after 3 failed attempts in a row on one pool the next pool of the list is
// tried (wrapping round); a subscribed connection that ends within the short-connection
// limit counts as failed. Waits follow the retry schedule, which a switch does not reset
// and a connection that stayed subscribed for the short-connection limit does. A probe
// that found the primary back moves the client there at once; if that return fails, the
// client goes straight back to the backup that worked and probes the primary half as
// often (down to once an hour) until a return works.

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "stratum/stratum_client/repeat_log.hpp"
#include "stratum/stratum_client/retry_schedule.hpp"

namespace tazmer::stratum {

struct FailoverSettings {
    RetrySchedule retry;
    // A subscribed connection that ends sooner failed; one that lasts this long resets
    // the retry schedule.
    std::chrono::milliseconds short_connection{std::chrono::seconds(60)};
    // While on a backup, how often the primary is probed at first.
    std::chrono::milliseconds primary_probe_interval{std::chrono::minutes(5)};
};

// How one attempt on a pool ended (other than by a stop, which ends the client).
struct AttemptOutcome {
    std::size_t pool = 0;
    // The pool took the connection (TCP and, where used, TLS).
    bool accepted = false;
    bool subscribed = false;
    // Why the attempt failed, or why the watchdog ended the connection.
    std::optional<std::string> failure;
    // From the subscription to the end of the connection.
    std::chrono::steady_clock::duration subscribed_for{};
    // Ended because a probe found the primary back.
    bool back_to_primary = false;
};

// A line to log: at `level`, which is DEBUG for a repeat the log keeps quiet.
struct LogLine {
    spdlog::level::level_enum level = spdlog::level::info;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

struct FailoverDecision {
    // About the attempt that ended.
    std::vector<LogLine> report;
    // About what comes next: the first retry's warning, a switch of pools.
    std::vector<LogLine> plan;
    // The pool of the next attempt, and whether that is a switch.
    std::size_t pool = 0;
    bool switched = false;
    // The pause before the next attempt.
    std::chrono::milliseconds wait{0};
};

class FailoverPolicy {
  public:
    // Failed attempts in a row on one pool before the next pool is tried.
    static constexpr unsigned kFailuresBeforeSwitch = 3;
    static constexpr std::chrono::milliseconds kMaxProbeInterval = std::chrono::hours(1);

    // `pools`: the pools as logged, the primary first. `clock` paces the log's reminders.
    FailoverPolicy(std::vector<std::string> pools, FailoverSettings settings, RandomSource random,
                   SteadyClock clock = std::chrono::steady_clock::now);

    FailoverDecision after(const AttemptOutcome& outcome);

    // The "Connect pool success" line, quiet while the pool keeps accepting and failing.
    LogLine connected(std::size_t pool);
    enum class Fault { kWriteStall, kWorkTimeout, kStreamClosed };
    // A fault a connection of `pool` ran into: loud the first time, then as RepeatLog says.
    LogLine fault(Fault fault, std::size_t pool, spdlog::level::level_enum level,
                  const std::string& condition, std::string line);

    // How often the primary is probed from a backup just now.
    std::chrono::milliseconds probe_interval() const { return probe_interval_; }
    static std::chrono::milliseconds doubled_probe_interval(std::chrono::milliseconds interval);

  private:
    LogLine repeating(spdlog::level::level_enum level, const std::string& subject,
                      const std::string& condition, std::string line);
    void switch_to(std::size_t pool, const std::string& reason, FailoverDecision& decision);
    // A connection to `pool` went well: its repeated lines start afresh.
    void forget_repeats(std::size_t pool);

    std::vector<std::string> pools_;
    FailoverSettings settings_;
    RetryBackoff backoff_;
    RepeatLog repeats_;
    std::chrono::milliseconds probe_interval_;
    unsigned failures_in_row_ = 0;
    bool warned_ = false;
    // The backup that worked, while the first attempt back on the primary is under way.
    std::optional<std::size_t> returning_from_;
};

}  // namespace tazmer::stratum
