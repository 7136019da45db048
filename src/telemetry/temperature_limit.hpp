#pragma once
// The temperature limit: a GPU at or above the limit gets no more work until it cools
// below the resume temperature. The gap between the two keeps a card near the limit from
// flapping between paused and mining.

#include <optional>
#include <string>

namespace tazmer::telemetry {

struct TemperatureLimit {
    int limit_celsius = 0;   // 0: off
    int resume_celsius = 0;  // below the limit when on

    bool enabled() const { return limit_celsius != 0; }
};

inline constexpr int kLowestTemperatureLimit = 40;
inline constexpr int kHighestTemperatureLimit = 105;
inline constexpr int kLowestResumeTemperature = 30;
inline constexpr int kDefaultResumeGap = 10;

struct TemperatureLimitCheck {
    std::optional<TemperatureLimit> limit;  // set when the options are valid
    std::string error;                      // the command-line error otherwise (status 2)
};

// Checks --temp_limit and --temp_resume as given on the command line (empty when not
// given): the limit is 0 or 40 to 105; the resume temperature defaults to the limit minus
// 10 and, when given, needs a limit, is at least 30 and is below the limit.
TemperatureLimitCheck check_temperature_limit(std::optional<int> temp_limit,
                                              std::optional<int> temp_resume);

// One GPU's state under the limit, fed with its readings.
class TemperatureGuard {
  public:
    struct Change {
        bool too_hot;         // the new state
        std::string message;  // the line to log: WARN when too hot, INFO when mining again
    };

    TemperatureGuard(TemperatureLimit limit, unsigned gpu_index, std::string gpu_name);

    // Takes a reading and returns the change of state it causes, if any. Temperatures count
    // in whole degrees (rounded down). A missing reading changes nothing: a card that was
    // too hot stays paused until a reading shows it cooled.
    std::optional<Change> update(std::optional<double> temperature_celsius);

    bool too_hot() const { return too_hot_; }

  private:
    TemperatureLimit limit_;
    unsigned gpu_index_;
    std::string gpu_name_;
    bool too_hot_ = false;
};

// The WARN at start for a GPU that reports no temperature while a limit is set.
std::string no_temperature_warning(unsigned gpu_index, const std::string& gpu_name,
                                   int limit_celsius);

}  // namespace tazmer::telemetry
