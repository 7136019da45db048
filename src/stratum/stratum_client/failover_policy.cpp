#include "stratum/stratum_client/failover_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tazmer::stratum {
namespace {

const char* subject_kind(FailoverPolicy::Fault fault) {
    switch (fault) {
        case FailoverPolicy::Fault::kWriteStall:
            return "stall";
        case FailoverPolicy::Fault::kWorkTimeout:
            return "timeout";
        case FailoverPolicy::Fault::kStreamClosed:
            return "closed";
    }
    return "fault";
}

}  // namespace

FailoverPolicy::FailoverPolicy(std::vector<std::string> pools, FailoverSettings settings,
                               RandomSource random, SteadyClock clock)
    : pools_(std::move(pools)),
      settings_(settings),
      backoff_(settings.retry, std::move(random)),
      repeats_(std::move(clock)),
      probe_interval_(settings.primary_probe_interval) {
    if (pools_.empty()) throw std::invalid_argument("the failover policy needs a pool");
}

std::chrono::milliseconds FailoverPolicy::doubled_probe_interval(
    std::chrono::milliseconds interval) {
    return std::min(interval * 2, kMaxProbeInterval);
}

FailoverDecision FailoverPolicy::after(const AttemptOutcome& outcome) {
    FailoverDecision decision;
    decision.pool = outcome.pool;
    const std::size_t pool = outcome.pool;
    const std::string& name = pools_.at(pool);
    const bool lasted = outcome.subscribed && outcome.subscribed_for >= settings_.short_connection;
    if (lasted) backoff_.reset();

    std::optional<std::string> failure;
    if (!outcome.subscribed) {
        failure = outcome.failure.value_or("the connection ended before the subscription");
    } else if (!lasted && !outcome.back_to_primary) {
        // A pool that takes the subscription and then drops every connection is as
        // unusable as one that refuses them.
        failure = outcome.failure.value_or(
            fmt::format("the connection ended within {:g} s of the subscription",
                        std::chrono::duration<double>(settings_.short_connection).count()));
    }
    // An unchanged reason is logged once (then reminders), however often the client
    // switches pools meanwhile, so a pool that stays down does not fill the log.
    if (failure) {
        decision.report.push_back(
            repeating(spdlog::level::info, fmt::format("failed {}", pool), *failure,
                      fmt::format("Connection to pool({}) failed: {}", name, *failure)));
        // A pool that accepts and then fails keeps its "Connect pool success" line quiet
        // for as long as it fails the same way.
        const std::string connect_subject = fmt::format("connect {}", pool);
        if (!outcome.accepted) {
            repeats_.clear(connect_subject);
        } else if (repeats_.condition(connect_subject) != *failure) {
            repeats_.note(connect_subject, *failure);
        }
        ++failures_in_row_;
    } else {
        failures_in_row_ = 0;
        if (!outcome.failure) forget_repeats(pool);
    }

    if (!warned_) {
        decision.plan.push_back({spdlog::level::warn,
                                 fmt::format("Failed to connect to pool ({}), retrying...", name)});
        warned_ = true;
    }
    const bool returned = returning_from_ && pool == 0;
    const std::size_t backup = returning_from_.value_or(0);
    returning_from_.reset();
    if (returned && !failure) probe_interval_ = settings_.primary_probe_interval;
    if (returned && failure) {
        // The probe was wrong this time: back to the backup that worked, at once, and the
        // primary gets longer before the next try.
        probe_interval_ = doubled_probe_interval(probe_interval_);
        switch_to(backup, "return failed: " + *failure, decision);
        failures_in_row_ = 0;
        return decision;
    }
    if (outcome.back_to_primary) {
        // The backup's connection was ended on purpose: no reason to pause.
        repeats_.clear("switch 0");
        switch_to(0, "primary back", decision);
        returning_from_ = pool;
        failures_in_row_ = 0;
        return decision;
    }
    if (failures_in_row_ >= kFailuresBeforeSwitch && pools_.size() > 1) {
        switch_to((pool + 1) % pools_.size(),
                  fmt::format("pool {} failed: {}", pool, failure.value_or("")), decision);
        failures_in_row_ = 0;
    }
    decision.wait = backoff_.next_wait();
    return decision;
}

LogLine FailoverPolicy::connected(std::size_t pool) {
    std::string line = fmt::format("Connect pool success({})", pools_.at(pool));
    const std::string subject = fmt::format("connect {}", pool);
    if (const auto failing = repeats_.condition(subject)) {
        return repeating(spdlog::level::info, subject, *failing, std::move(line));
    }
    return {spdlog::level::info, std::move(line)};
}

LogLine FailoverPolicy::fault(Fault fault, std::size_t pool, spdlog::level::level_enum level,
                              const std::string& condition, std::string line) {
    return repeating(level, fmt::format("{} {}", subject_kind(fault), pool), condition,
                     std::move(line));
}

LogLine FailoverPolicy::repeating(spdlog::level::level_enum level, const std::string& subject,
                                  const std::string& condition, std::string line) {
    const auto verdict = repeats_.note(subject, condition);
    if (!verdict.loud) return {spdlog::level::debug, std::move(line)};
    return {level, with_repeats(std::move(line), verdict)};
}

void FailoverPolicy::switch_to(std::size_t pool, const std::string& reason,
                               FailoverDecision& decision) {
    decision.pool = pool;
    decision.switched = true;
    decision.plan.push_back(repeating(spdlog::level::info, fmt::format("switch {}", pool), reason,
                                      fmt::format("Switching to pool({})", pools_.at(pool))));
}

void FailoverPolicy::forget_repeats(std::size_t pool) {
    for (const char* kind : {"failed", "connect", "closed", "timeout", "stall"}) {
        repeats_.clear(fmt::format("{} {}", kind, pool));
    }
    // A pool that works breaks the cycle of switches between failing ones.
    for (std::size_t i = 0; i < pools_.size(); ++i) repeats_.clear(fmt::format("switch {}", i));
}

}  // namespace tazmer::stratum
