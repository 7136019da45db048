// A farm's rigs lose their pool at the same instant; the pool comes back after an outage
// and completes at most a given number of handshakes a second (attempts beyond that are
// turned away at once, as refused connections are). Each rig retries as its pool client
// would. Printed, for the old fixed 2 s retry ("before") and for the pool client's
// FailoverPolicy ("after"): the most attempts in any one second (a sliding window), and
// when 99% and all of the rigs are back. Time is simulated: the run takes a moment.
//
// Run: build/tazmer_reconnect_storm [--rigs N] [--outage_s S] [--capacity N] [--seed N]

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stratum/stratum_client/failover_policy.hpp"
#include "stratum/stratum_client/stratum_client_config.hpp"

namespace {

using namespace std::chrono_literals;
using tazmer::stratum::AttemptOutcome;
using tazmer::stratum::ClientTimings;
using tazmer::stratum::FailoverPolicy;
using tazmer::stratum::RetrySchedule;
using Ms = std::chrono::milliseconds;

struct Scenario {
    std::uint64_t rigs = 10'000;
    std::uint64_t outage_s = 30;
    // Handshakes the pool completes per second of wall time once it is back.
    std::uint64_t capacity = 1'000;
    std::uint64_t seed = 1;
};

// One rig's retry rule: given how its last attempt ended, the wait before the next.
using RetryRule = std::function<Ms(const AttemptOutcome&)>;
using RuleFactory = std::function<RetryRule(std::uint64_t rig)>;

struct Result {
    std::uint64_t attempts = 0;
    std::uint64_t peak_per_second = 0;
    // The same, counting only attempts that reach the pool once it is back up.
    std::uint64_t peak_once_back = 0;
    Ms ninety_nine_back{0};
    Ms all_back{0};
};

AttemptOutcome lost_after_an_hour() {
    AttemptOutcome outcome;
    outcome.accepted = true;
    outcome.subscribed = true;
    outcome.subscribed_for = 1h;
    return outcome;
}

AttemptOutcome refused() {
    AttemptOutcome outcome;
    outcome.failure = "connection refused";
    return outcome;
}

// The most of the sorted times [begin, end) that fall within any 1,000 ms.
template <class It>
std::uint64_t peak_in_one_second(It begin, It end) {
    std::uint64_t peak = 0;
    It first = begin;
    for (It last = begin; last != end; ++last) {
        while (*last - *first >= 1000) ++first;
        peak = std::max<std::uint64_t>(peak, static_cast<std::uint64_t>(last - first) + 1);
    }
    return peak;
}

Result simulate(const Scenario& scenario, const RuleFactory& make_rule) {
    std::vector<RetryRule> rules;
    using Event = std::pair<std::int64_t, std::uint64_t>;  // (ms, rig), earliest first
    std::priority_queue<Event, std::vector<Event>, std::greater<>> next_attempts;
    for (std::uint64_t rig = 0; rig < scenario.rigs; ++rig) {
        rules.push_back(make_rule(rig));
        next_attempts.emplace(rules.back()(lost_after_an_hour()).count(), rig);
    }
    const std::int64_t back_at = static_cast<std::int64_t>(scenario.outage_s) * 1000;
    const std::uint64_t ninety_nine = (scenario.rigs * 99 + 99) / 100;
    std::unordered_map<std::int64_t, std::uint64_t> handshakes_in_second;
    std::vector<std::int64_t> attempt_times;
    std::uint64_t back = 0;
    Result result;
    while (!next_attempts.empty()) {
        const auto [at, rig] = next_attempts.top();
        next_attempts.pop();
        attempt_times.push_back(at);
        if (at >= back_at && handshakes_in_second[at / 1000]++ < scenario.capacity) {
            ++back;
            if (back == ninety_nine) result.ninety_nine_back = Ms(at);
            if (back == scenario.rigs) result.all_back = Ms(at);
            continue;
        }
        next_attempts.emplace(at + rules[rig](refused()).count(), rig);
    }
    result.attempts = attempt_times.size();
    result.peak_per_second = peak_in_one_second(attempt_times.begin(), attempt_times.end());
    result.peak_once_back = peak_in_one_second(
        std::lower_bound(attempt_times.begin(), attempt_times.end(), back_at), attempt_times.end());
    return result;
}

// The client before: 2 s after every failure, the same for every rig.
RetryRule fixed_two_seconds(std::uint64_t) {
    return [](const AttemptOutcome&) { return Ms(2000); };
}

// The client now: its own FailoverPolicy for one pool, with its own seed.
RuleFactory failover_policy(std::uint64_t seed) {
    return [seed](std::uint64_t rig) -> RetryRule {
        auto engine = std::make_shared<std::mt19937_64>(seed * 1'000'003 + rig);
        auto policy = std::make_shared<FailoverPolicy>(
            std::vector<std::string>{"pool.example:3333"}, ClientTimings{}.failover(),
            [engine] { return (*engine)(); });
        return [policy](const AttemptOutcome& outcome) { return policy->after(outcome).wait; };
    };
}

bool parse(int argc, char** argv, Scenario& scenario) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name(argv[i]);
        const std::string_view text(argv[i + 1]);
        std::uint64_t* field = name == "--rigs"       ? &scenario.rigs
                               : name == "--outage_s" ? &scenario.outage_s
                               : name == "--capacity" ? &scenario.capacity
                               : name == "--seed"     ? &scenario.seed
                                                      : nullptr;
        if (field == nullptr) return false;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *field);
        if (ec != std::errc{} || end != text.data() + text.size()) return false;
    }
    return argc % 2 == 1 && scenario.rigs > 0 && scenario.capacity > 0;
}

void print(const char* name, const Result& result) {
    fmt::print("{:<40} {:>8} {:>11} {:>9.1f} {:>9.1f} {:>9}\n", name, result.peak_per_second,
               result.peak_once_back,
               std::chrono::duration<double>(result.ninety_nine_back).count(),
               std::chrono::duration<double>(result.all_back).count(), result.attempts);
}

}  // namespace

int main(int argc, char** argv) {
    Scenario scenario;
    if (!parse(argc, argv, scenario)) {
        std::fputs(
            "usage: tazmer_reconnect_storm [--rigs N] [--outage_s S] [--capacity N] [--seed N]\n",
            stderr);
        return 2;
    }
    fmt::print(
        "{} rigs lose their pool at 0 s; it is back at {} s and completes at most {} "
        "handshakes a second (more are turned away at once)\n\n",
        scenario.rigs, scenario.outage_s, scenario.capacity);
    fmt::print("{:<40} {:>8} {:>11} {:>9} {:>9} {:>9}\n", "", "peak", "peak/s once", "99% back",
               "all back", "");
    fmt::print("{:<40} {:>8} {:>11} {:>9} {:>9} {:>9}\n", "schedule", "attempts/s", "pool is up",
               "at (s)", "at (s)", "attempts");
    print("before: every 2 s", simulate(scenario, fixed_two_seconds));
    const RetrySchedule schedule = ClientTimings{}.failover().retry;
    print(fmt::format("after: {} s doubling to {} s, jittered", schedule.base.count() / 1000,
                      schedule.cap.count() / 1000)
              .c_str(),
          simulate(scenario, failover_policy(scenario.seed)));
    return 0;
}
