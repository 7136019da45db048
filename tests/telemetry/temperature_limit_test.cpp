/*
 * Checks the validation of the temperature-limit options and the TemperatureGuard, which pauses a
 * GPU once it reaches the limit and lets it mine again once it cools below the resume temperature.
 * Each change of state comes with a message line.
 */
#include "telemetry/temperature_limit.hpp"

#include <gtest/gtest.h>

namespace tazmer::telemetry {
namespace {

TEST(TemperatureLimitTest, ChecksTheOptions) {
    struct Case {
        std::optional<int> limit;
        std::optional<int> resume;
        std::optional<std::pair<int, int>> settings;  // empty: an error
        const char* error;
    };
    // No limit, or 0, means off and is reported as {0, 0}. A limit without a resume temperature
    // resumes ten degrees lower, so 80 gives 70 and 40 gives 30, the lowest resume allowed. The
    // limit's range is checked before the resume option, as 120 with 70 shows.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::pair{0, 0}, ""},
        {0, std::nullopt, std::pair{0, 0}, ""},
        {80, std::nullopt, std::pair{80, 70}, ""},
        {40, std::nullopt, std::pair{40, 30}, ""},
        {105, std::nullopt, std::pair{105, 95}, ""},
        {80, 79, std::pair{80, 79}, ""},
        {80, 30, std::pair{80, 30}, ""},
        {39, std::nullopt, std::nullopt, "--temp_limit 39 must be 0 (off) or from 40 to 105"},
        {106, std::nullopt, std::nullopt, "--temp_limit 106 must be 0 (off) or from 40 to 105"},
        {-1, std::nullopt, std::nullopt, "--temp_limit -1 must be 0 (off) or from 40 to 105"},
        {std::nullopt, 70, std::nullopt, "--temp_resume needs --temp_limit"},
        {0, 70, std::nullopt, "--temp_resume needs --temp_limit"},
        {80, 29, std::nullopt, "--temp_resume 29 must be at least 30"},
        {80, 80, std::nullopt, "--temp_resume 80 must be below --temp_limit 80"},
        {50, 60, std::nullopt, "--temp_resume 60 must be below --temp_limit 50"},
        {120, 70, std::nullopt, "--temp_limit 120 must be 0 (off) or from 40 to 105"},
    };
    for (const Case& c : cases) {
        // value_or(-999) marks an absent option in the trace.
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit.value_or(-999) << " resume "
                                          << c.resume.value_or(-999));
        TemperatureLimitCheck check = check_temperature_limit(c.limit, c.resume);
        EXPECT_EQ(check.error, c.error);
        ASSERT_EQ(check.limit.has_value(), c.settings.has_value());
        if (check.limit) {
            EXPECT_EQ(check.limit->limit_celsius, c.settings->first);
            EXPECT_EQ(check.limit->resume_celsius, c.settings->second);
        }
    }
}

TEST(TemperatureLimitTest, PausesAtTheLimitAndResumesBelowTheResumeTemperature) {
    struct Step {
        std::optional<double> temperature;
        bool too_hot;         // the state after the reading
        const char* message;  // the change's line, "" when none
    };
    // Temperatures are compared in whole degrees, rounded down. 79.9 counts as 79, still under 80,
    // and 70.9 counts as 70, which is not below 70, so only 69.99 (69) resumes. An absent reading
    // keeps the current state either way.
    const Step steps[] = {
        {60.0, false, ""},
        {79.9, false, ""},  // 79 in whole degrees
        {80.0, true, "GPU 1 [Simulated GPU 1 (sm_86)] reached 80°C: paused until it cools to 70°C"},
        {86.0, true, ""},
        {std::nullopt, true, ""},  // no reading: stays paused
        {75.0, true, ""},
        {70.9, true, ""},  // 70 is not below 70
        {69.99, false, "GPU 1 [Simulated GPU 1 (sm_86)] cooled to 69°C: mining again"},
        {79.0, false, ""},
        {std::nullopt, false, ""},
        {92.4, true, "GPU 1 [Simulated GPU 1 (sm_86)] reached 92°C: paused until it cools to 70°C"},
        {20.0, false, "GPU 1 [Simulated GPU 1 (sm_86)] cooled to 20°C: mining again"},
    };
    // The GPU number 1 and the name are quoted in every message.
    TemperatureGuard guard(TemperatureLimit{80, 70}, 1, "Simulated GPU 1 (sm_86)");
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << index++);
        auto change = guard.update(step.temperature);
        EXPECT_EQ(guard.too_hot(), step.too_hot);
        // An empty expected message means no change is reported.
        if (*step.message == '\0') {
            EXPECT_FALSE(change);
        } else {
            ASSERT_TRUE(change);
            EXPECT_EQ(change->too_hot, step.too_hot);
            EXPECT_EQ(change->message, step.message);
        }
    }
}

TEST(TemperatureLimitTest, NoLimitNeverPauses) {
    // A default TemperatureLimit is off: no reading, not even 200 °C, pauses the GPU.
    TemperatureGuard guard(TemperatureLimit{}, 0, "GPU");
    EXPECT_FALSE(guard.update(200.0));
    EXPECT_FALSE(guard.too_hot());
}

}  // namespace
}  // namespace tazmer::telemetry
