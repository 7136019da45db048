#include "telemetry/format.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace tazmer::telemetry {

long whole_degrees(double celsius) {
    return std::lround(std::floor(celsius));
}

std::string format_reading(const GpuReading& reading) {
    std::string text;
    auto append = [&text](const std::string& part) {
        if (!text.empty()) text += ' ';
        text += part;
    };
    if (reading.temperature_celsius) {
        append(fmt::format("{}C", whole_degrees(*reading.temperature_celsius)));
    }
    if (reading.fan_percent) append(fmt::format("{}%", std::lround(*reading.fan_percent)));
    if (reading.power_watts) append(fmt::format("{}W", std::lround(*reading.power_watts)));
    return text;
}

std::optional<double> hashes_per_joule(double hashes_per_second,
                                       std::optional<double> power_watts) {
    if (!power_watts || !(*power_watts > 0.0)) return std::nullopt;
    return hashes_per_second / *power_watts;
}

std::string format_hashes_per_joule(double value) {
    struct Unit {
        double limit;
        double scale;
        const char* suffix;
    };
    static constexpr std::array<Unit, 5> kUnits{{{1e3, 1.0, " H/J"},
                                                 {1e6, 1e3, " KH/J"},
                                                 {1e9, 1e6, " MH/J"},
                                                 {1e12, 1e9, " GH/J"},
                                                 {1e15, 1e12, " TH/J"}}};
    for (const Unit& unit : kUnits) {
        if (value < unit.limit) return fmt::format("{:.2f}{}", value / unit.scale, unit.suffix);
    }
    return fmt::format("{:.2f} PH/J", value / 1e15);
}

std::optional<double> total_power_watts(const std::vector<GpuReading>& readings) {
    if (readings.empty()) return std::nullopt;
    double total = 0.0;
    for (const GpuReading& reading : readings) {
        if (!reading.power_watts) return std::nullopt;
        total += *reading.power_watts;
    }
    return total;
}

}  // namespace tazmer::telemetry
