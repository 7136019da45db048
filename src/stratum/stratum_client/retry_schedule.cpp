/*
 * Computes retry waits. nominal_wait doubles the base for each retry up to the cap, jittered_wait
 * draws a value in the upper half of a nominal wait, and RetryBackoff counts retries and feeds
 * both with its random source.
 */
#include "stratum/stratum_client/retry_schedule.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tazmer::stratum {

std::chrono::milliseconds nominal_wait(const RetrySchedule& schedule, unsigned retry) {
    if (schedule.base.count() <= 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = schedule.base;
    // Doubling stops once the cap is reached, so a large retry number cannot overflow. With base 2
    // s and cap 60 s: retry 1 gives 2 s, retry 5 gives 32 s, and retry 6 gives 64 s, clipped to 60
    // s.
    for (unsigned i = 1; i < retry && wait < schedule.cap; ++i) wait *= 2;
    return std::min(wait, schedule.cap);
}

std::chrono::milliseconds jittered_wait(std::chrono::milliseconds nominal, std::uint64_t random) {
    if (nominal.count() <= 0) return std::chrono::milliseconds(0);
    const auto span = static_cast<std::uint64_t>(nominal.count() / 2);
    // The modulo's bias is below 2^-40 for any wait shorter than a year.
    const auto off = static_cast<std::chrono::milliseconds::rep>(random % (span + 1));
    return nominal - std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(span)) +
           std::chrono::milliseconds(off);
}

RetryBackoff::RetryBackoff(RetrySchedule schedule, RandomSource random)
    : schedule_(schedule), random_(std::move(random)) {}

std::chrono::milliseconds RetryBackoff::next_wait() {
    // The counter saturates at its maximum instead of wrapping to 0, which would restart the
    // schedule at its shortest wait.
    if (retries_ < std::numeric_limits<unsigned>::max()) ++retries_;
    return jittered_wait(nominal_wait(schedule_, retries_), random_());
}

}  // namespace tazmer::stratum
