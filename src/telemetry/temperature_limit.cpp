/*
 * Validates the temperature options and tracks one GPU's pause state against them.
 * check_temperature_limit turns the optional command-line values into a TemperatureLimit or an
 * error text. TemperatureGuard compares each reading with the limit and resume temperatures and
 * reports only the transitions between mining and paused.
 */
#include "telemetry/temperature_limit.hpp"

#include <fmt/format.h>

#include "telemetry/format.hpp"

namespace tazmer::telemetry {

TemperatureLimitCheck check_temperature_limit(std::optional<int> temp_limit,
                                              std::optional<int> temp_resume) {
    // A missing limit counts as 0, which means off and skips the range check.
    int limit = temp_limit.value_or(0);
    if (limit != 0 && (limit < kLowestTemperatureLimit || limit > kHighestTemperatureLimit)) {
        return {std::nullopt, fmt::format("--temp_limit {} must be 0 (off) or from {} to {}", limit,
                                          kLowestTemperatureLimit, kHighestTemperatureLimit)};
    }
    if (!temp_resume) {
        // Without --temp_resume the default gap applies: a limit of 85 resumes below 75, and with
        // the limit off both values stay 0.
        return {TemperatureLimit{limit, limit == 0 ? 0 : limit - kDefaultResumeGap}, {}};
    }
    int resume = *temp_resume;
    // A resume temperature without a limit is an error rather than being ignored.
    if (limit == 0) return {std::nullopt, "--temp_resume needs --temp_limit"};
    if (resume < kLowestResumeTemperature) {
        return {std::nullopt, fmt::format("--temp_resume {} must be at least {}", resume,
                                          kLowestResumeTemperature)};
    }
    // Equal values are rejected too, because the guard needs a gap: limit 80 with resume 80 fails.
    if (resume >= limit) {
        return {std::nullopt,
                fmt::format("--temp_resume {} must be below --temp_limit {}", resume, limit)};
    }
    return {TemperatureLimit{limit, resume}, {}};
}

TemperatureGuard::TemperatureGuard(TemperatureLimit limit, unsigned gpu_index, std::string gpu_name)
    : limit_(limit), gpu_index_(gpu_index), gpu_name_(std::move(gpu_name)) {}

std::optional<TemperatureGuard::Change> TemperatureGuard::update(
    std::optional<double> temperature_celsius) {
    if (!limit_.enabled() || !temperature_celsius) return std::nullopt;
    // The same whole-degree value is both compared and logged.
    long degrees = whole_degrees(*temperature_celsius);
    // Reaching the limit pauses the card. With 85/75, a reading of 85.0 pauses it, and from then
    // on only a reading below 75 resumes it, so 80 keeps it paused.
    if (!too_hot_ && degrees >= limit_.limit_celsius) {
        too_hot_ = true;
        return Change{true, fmt::format("GPU {} [{}] reached {}°C: paused until it cools to {}°C",
                                        gpu_index_, gpu_name_, degrees, limit_.resume_celsius)};
    }
    if (too_hot_ && degrees < limit_.resume_celsius) {
        too_hot_ = false;
        return Change{false, fmt::format("GPU {} [{}] cooled to {}°C: mining again", gpu_index_,
                                         gpu_name_, degrees)};
    }
    // A reading between the resume temperature and the limit, or one that leaves the state
    // unchanged, returns nothing.
    return std::nullopt;
}

std::string no_temperature_warning(unsigned gpu_index, const std::string& gpu_name,
                                   int limit_celsius) {
    return fmt::format("GPU {} [{}] reports no temperature: --temp_limit {} cannot be kept for it",
                       gpu_index, gpu_name, limit_celsius);
}

}  // namespace tazmer::telemetry
