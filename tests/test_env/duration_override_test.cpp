/*
 * Checks that test_duration_override reads a named environment variable as a strictly positive
 * decimal count of milliseconds, and gives nothing for any other text or when the variable is
 * unset.
 */
#include "test_env/duration_override.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace tazmer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVariable = "TAZMER_TEST_PARSER_CHECK_MS";

TEST(TestDurationOverride, TakesOnlyAPositiveWholeNumberOfMilliseconds) {
    struct Case {
        const char* text;
        std::optional<std::chrono::milliseconds> expected;
    };
    // The largest value accepted is the largest signed 64-bit count. One more, or the unsigned
    // maximum, is refused. Signs, spaces, units, fractions and hex prefixes are all refused.
    const Case cases[] = {
        {"250", 250ms},
        {"1", 1ms},
        {"9223372036854775807", std::chrono::milliseconds(9'223'372'036'854'775'807)},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5ms", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"9223372036854775808", std::nullopt},  // past the range: never a wrapped duration
        {"18446744073709551615", std::nullopt},
    };
    for (const Case& c : cases) {
        ::setenv(kVariable, c.text, 1);
        // The variable is overwritten for each case and unset after the loop, so the last check
        // sees it missing.
        EXPECT_EQ(test_duration_override(kVariable), c.expected) << '"' << c.text << '"';
    }
    ::unsetenv(kVariable);
    EXPECT_EQ(test_duration_override(kVariable), std::nullopt) << "unset";
}

}  // namespace
}  // namespace tazmer
