/*
 * Sizes launches in whole units of nonces so that each lasts about the target time. record turns
 * each finished launch into a smoothed nonces-per-microsecond rate and picks the next unit count
 * from it, and expected_launch_time turns that rate back into a duration.
 */
#include "common/launch_sizer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tazmer::engine {

LaunchSizer::LaunchSizer(std::uint64_t unit, std::uint64_t max_units, std::uint64_t initial_units,
                         std::chrono::microseconds target)
    : unit(unit),
      max_units(std::max<std::uint64_t>(max_units, 1)),
      units(std::clamp<std::uint64_t>(initial_units, 1, std::max<std::uint64_t>(max_units, 1))),
      target(target) {
    // A unit of zero would make record divide by zero.
    if (unit == 0) throw std::invalid_argument("a launch unit of no nonces");
}

void LaunchSizer::record(std::uint64_t nonces, std::chrono::microseconds elapsed) {
    if (nonces == 0) return;
    // Elapsed time is floored at 1 µs, so a zero-length measurement never divides by zero.
    const double us = static_cast<double>(std::max<std::int64_t>(elapsed.count(), 1));
    const double rate = static_cast<double>(nonces) / us;
    // Smoothed over about four launches; the first measurement is taken as it is.
    nonces_per_us = nonces_per_us == 0 ? rate : 0.75 * nonces_per_us + 0.25 * rate;
    const double wanted =
        nonces_per_us * static_cast<double>(target.count()) / static_cast<double>(unit);
    // Each step at most halves or doubles units: with units 8 and wanted 40, the result is 16.
    const double lower = std::max(1.0, static_cast<double>(units) / 2.0);
    const double upper = std::min(static_cast<double>(max_units), static_cast<double>(units) * 2.0);
    units = static_cast<std::uint64_t>(std::llround(std::clamp(wanted, lower, upper)));
    units = std::clamp<std::uint64_t>(units, 1, max_units);
}

std::chrono::microseconds LaunchSizer::expected_launch_time() const {
    // Before any measurement, the target itself is the estimate.
    if (nonces_per_us == 0) return target;
    return std::chrono::microseconds(
        static_cast<std::int64_t>(static_cast<double>(coverage()) / nonces_per_us));
}

}  // namespace tazmer::engine
