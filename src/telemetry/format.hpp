#pragma once
// Texts of the per-GPU line and the efficiency figures.

#include <optional>
#include <string>
#include <vector>

#include "telemetry/gpu_reading.hpp"

namespace tazmer::telemetry {

// Whole degrees as the limit compares them: rounded down, so a GPU shown at 80C with a
// limit of 80 is the one that was paused.
long whole_degrees(double celsius);

// "62C 70% 180W": temperature, fan and power, only those that exist; empty when none does.
// Fan and power are rounded to the nearest whole number.
std::string format_reading(const GpuReading& reading);

// Hashes per joule for a rate at a power; empty when the power is unknown or not above 0.
std::optional<double> hashes_per_joule(double hashes_per_second, std::optional<double> power_watts);

// Two decimals and a unit from " H/J" to " PH/J" ("1.23 MH/J"), chosen on the unrounded
// value as the hash rates are.
std::string format_hashes_per_joule(double hashes_per_joule);

// The sum of the powers when every reading has one (and there is at least one).
std::optional<double> total_power_watts(const std::vector<GpuReading>& readings);

}  // namespace tazmer::telemetry
