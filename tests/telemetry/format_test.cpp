/*
 * Checks the telemetry text helpers against tables of inputs and expected strings. format_reading
 * prints only the figures a GpuReading holds. hashes_per_joule divides a rate by a positive power,
 * and format_hashes_per_joule scales the result to a unit prefix. total_power_watts adds up power
 * only when every reading has it.
 */
#include "telemetry/format.hpp"

#include <gtest/gtest.h>

namespace tazmer::telemetry {
namespace {

// Builds a reading with only temperature, fan and power set and every other figure absent, so each
// case's text depends on just these three.
GpuReading reading(std::optional<double> temperature, std::optional<double> fan,
                   std::optional<double> power) {
    GpuReading r;
    r.temperature_celsius = temperature;
    r.fan_percent = fan;
    r.power_watts = power;
    return r;
}

TEST(FormatTest, ReadingShowsOnlyTheFiguresThatExist) {
    struct Case {
        GpuReading reading;
        const char* text;
    };
    // Clock and junction temperature are set here, but neither appears in the text, so this
    // reading formats as empty, like the all-absent one.
    GpuReading clock_only;
    clock_only.core_clock_hertz = 1'800'000'000u;
    clock_only.junction_temperature_celsius = 90.0;
    const Case cases[] = {
        {reading(62.0, 70.0, 180.0), "62C 70% 180W"},
        {reading(62.0, std::nullopt, std::nullopt), "62C"},
        {reading(std::nullopt, 70.0, 180.0), "70% 180W"},
        {reading(62.0, std::nullopt, 180.0), "62C 180W"},
        {reading(std::nullopt, std::nullopt, std::nullopt), ""},
        {clock_only, ""},
        // Degrees round down, as the limit counts them; fan and power to the nearest.
        {reading(79.9, 49.5, 179.4), "79C 50% 179W"},
        {reading(-3.5, 0.0, 0.4), "-4C 0% 0W"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_reading(c.reading), c.text);
    }
}

TEST(FormatTest, EfficiencyInHashesPerJoule) {
    // 1e9 hashes per second over 200 W gives 5e6 H/J. Zero or negative watts give no value rather
    // than an infinite or negative figure.
    EXPECT_EQ(hashes_per_joule(1e9, 200.0), 5e6);
    EXPECT_FALSE(hashes_per_joule(1e9, std::nullopt));
    EXPECT_FALSE(hashes_per_joule(1e9, 0.0));
    EXPECT_FALSE(hashes_per_joule(1e9, -1.0));

    struct Case {
        double value;
        const char* text;
    };
    // Each factor of 1000 moves up one prefix, up to P. Beyond P the number just grows, so 2.5e18
    // prints 2500.00 PH/J. 999.999 rounds to 1000.00 but stays in H/J, so the prefix is picked
    // before rounding.
    const Case cases[] = {
        {0.0, "0.00 H/J"},     {12.345, "12.35 H/J"}, {999.999, "1000.00 H/J"},
        {1000.0, "1.00 KH/J"}, {1.23e6, "1.23 MH/J"}, {4.5e9, "4.50 GH/J"},
        {7.0e12, "7.00 TH/J"}, {3.0e15, "3.00 PH/J"}, {2.5e18, "2500.00 PH/J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_hashes_per_joule(c.value), c.text);
    }
}

TEST(FormatTest, TotalPowerOnlyWhenEveryGpuReportsIt) {
    EXPECT_EQ(
        total_power_watts({reading(60.0, 50.0, 180.0), reading(std::nullopt, std::nullopt, 95.5)}),
        275.5);
    EXPECT_FALSE(
        total_power_watts({reading(60.0, 50.0, 180.0), reading(70.0, 50.0, std::nullopt)}));
    // An empty list gives no total rather than 0 W.
    EXPECT_FALSE(total_power_watts({}));
}

}  // namespace
}  // namespace tazmer::telemetry
