/*
 * Tests the logging setup. Verbosity numbers map to level names. setup() overwrites SPDLOG_LEVEL
 * and applies one level to loggers made before and after it. get() hands out one logger per target
 * name. make_formatter() lays out each line as a timestamp, the upper-case level, the target and
 * the message. The level is process-wide, so the Setup test puts info back at its end.
 */
#include "logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace tazmer::logging {
namespace {

// Verbosity 1 gives debug and 2 to 4 give trace; 0 and every value from 5 up, 255 included, fall
// back to info.
TEST(LevelForVerbosity, FollowsTheTable) {
    const struct {
        unsigned verbosity;
        std::string_view level;
    } cases[] = {{0, "info"},  {1, "debug"}, {2, "trace"},  {3, "trace"},
                 {4, "trace"}, {5, "info"},  {100, "info"}, {255, "info"}};
    for (const auto& c : cases) {
        EXPECT_EQ(level_name_for_verbosity(c.verbosity), c.level) << c.verbosity;
    }
}

// The level is global: a user's SPDLOG_LEVEL, per-module entries included, is replaced,
// and loggers created before and after setup() both follow it.
TEST(Setup, ReplacesTheUserFilterForEveryLogger) {
    ::setenv("SPDLOG_LEVEL", "trace,tazmer_oremill::meter=trace", 1);
    // Made before setup() so the test shows setup() reaches loggers that already exist, not only
    // new ones.
    spdlog::logger& early = get(kMeterTarget);
    setup("info");
    EXPECT_STREQ(std::getenv("SPDLOG_LEVEL"), "info");
    spdlog::logger& late = get(kGpuMiningTarget);
    EXPECT_EQ(early.level(), spdlog::level::info);
    EXPECT_EQ(late.level(), spdlog::level::info);

    setup("trace");
    EXPECT_EQ(early.level(), spdlog::level::trace);
    EXPECT_EQ(get(kRootTarget).level(), spdlog::level::trace);
    // Puts info back so later tests in the same process start from the level they expect.
    setup("info");
}

TEST(Get, ReturnsOneLoggerPerTarget) {
    // Comparing addresses, not names, shows that repeated calls return the same object.
    EXPECT_EQ(&get(kMinerTarget), &get(kMinerTarget));
    EXPECT_NE(&get(kMinerTarget), &get(kRootTarget));
    EXPECT_EQ(get(kStratumClientTarget).name(), "tazmer_oremill::stratum::stratum_client");
}

TEST(Layout, EveryLevelHasItsUpperCaseName) {
    std::ostringstream text;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    sink->set_formatter(make_formatter());
    spdlog::logger logger("tazmer_oremill::miner", sink);
    logger.set_level(spdlog::level::trace);
    logger.trace("t");
    logger.debug("d");
    logger.info("i");
    logger.warn("w");
    logger.error("e");
    logger.critical("c");

    // A line is a space, a millisecond timestamp, the level in upper case, the logger name, then "
    // > " and the message.
    const std::regex line(
        R"( \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} ([A-Z]+) tazmer_oremill::miner > (\w)\n)");
    std::string rest = text.str();
    std::vector<std::string> levels;
    std::smatch match;
    // match_continuous anchors each match at the start of what is left, so any text of another
    // shape stops the loop and stays in rest.
    while (std::regex_search(rest, match, line, std::regex_constants::match_continuous)) {
        levels.push_back(match[1].str() + "/" + match[2].str());
        rest = match.suffix();
    }
    EXPECT_EQ(rest, "") << "unexpected layout: " << text.str();
    // critical is printed as ERROR, so the six calls yield only five distinct level names.
    EXPECT_THAT(levels, ::testing::ElementsAre("TRACE/t", "DEBUG/d", "INFO/i", "WARN/w", "ERROR/e",
                                               "ERROR/c"));
}

}  // namespace
}  // namespace tazmer::logging
