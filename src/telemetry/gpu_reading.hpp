#pragma once
// One GPU's telemetry at one moment. Every figure is optional: a sensor the card or its
// driver does not offer is an absent figure, never an error.

#include <cstdint>
#include <optional>

namespace tazmer::telemetry {

struct GpuReading {
    std::optional<double> temperature_celsius;           // the edge / GPU sensor
    std::optional<double> junction_temperature_celsius;  // the hottest spot, where reported
    std::optional<double> fan_percent;                   // 0 to 100
    std::optional<double> power_watts;
    std::optional<std::uint64_t> core_clock_hertz;

    bool empty() const {
        return !temperature_celsius && !junction_temperature_celsius && !fan_percent &&
               !power_watts && !core_clock_hertz;
    }
    friend bool operator==(const GpuReading&, const GpuReading&) = default;
};

}  // namespace tazmer::telemetry
