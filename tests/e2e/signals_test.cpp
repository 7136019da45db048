#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// No pool is reachable: the miner idles, and shutdown is all there is to watch. The
// cases run side by side, since each takes the five-second grace.
TEST(EndToEndSignals, TerminationSignalsShutDownAfterTheGraceAndSighupIsIgnored) {
    struct Case {
        const char* name;
        std::vector<int> signals;  // sent in order, a second apart
        bool hangup_first;
    };
    const Case cases[] = {
        {"SIGINT", {SIGINT}, false},
        {"SIGTERM", {SIGTERM}, false},
        {"SIGQUIT", {SIGQUIT}, false},
        {"second SIGINT", {SIGINT, SIGINT}, false},
        {"SIGHUP then SIGTERM", {SIGTERM}, true},
    };
    std::vector<std::unique_ptr<testing::ChildProcess>> miners;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        miners.push_back(start_miner("127.0.0.1:1", 1, {"--verbosity", "1"}));
    }
    for (std::size_t i = 0; i < miners.size(); ++i) {
        ASSERT_TRUE(miners[i]->wait_for_stderr("install signals handle", 20s)) << cases[i].name;
    }
    for (std::size_t i = 0; i < miners.size(); ++i) {
        if (!cases[i].hangup_first) continue;
        miners[i]->send_signal(SIGHUP);
        ASSERT_TRUE(miners[i]->wait_for_stderr("SIGHUP ignored", 10s)) << miners[i]->err();
    }

    std::vector<Clock::time_point> sent(miners.size());
    for (std::size_t i = 0; i < miners.size(); ++i) {
        miners[i]->send_signal(cases[i].signals.front());
        sent[i] = Clock::now();
    }
    for (std::size_t i = 0; i < miners.size(); ++i) {
        ASSERT_TRUE(miners[i]->wait_for_stderr("shutdowning...", 10s)) << cases[i].name;
        for (std::size_t k = 1; k < cases[i].signals.size(); ++k) {
            pump_until(
                {miners[i].get()}, [] { return false; }, 1s);
            miners[i]->send_signal(cases[i].signals[k]);
        }
    }
    for (std::size_t i = 0; i < miners.size(); ++i) {
        const auto result = miners[i]->wait(20s);
        const auto elapsed = Clock::now() - sent[i];
        EXPECT_FALSE(result.timed_out) << cases[i].name;
        EXPECT_EQ(result.exit_status, 0) << cases[i].name << "\n" << result.err;
        const std::string shutdown_line = "INFO tazmer_oremill > shutdowning...";
        const auto shutdown = result.err.find(shutdown_line);
        const auto goodbye = result.err.find("INFO tazmer_oremill > goodbye");
        ASSERT_NE(shutdown, std::string::npos) << cases[i].name;
        ASSERT_NE(goodbye, std::string::npos) << cases[i].name;
        EXPECT_LT(shutdown, goodbye) << cases[i].name;
        EXPECT_EQ(result.err.find(shutdown_line, shutdown + 1), std::string::npos)
            << cases[i].name << ": a second shutdown";
        EXPECT_GE(elapsed, 4500ms) << cases[i].name;
        EXPECT_LT(elapsed, 15s) << cases[i].name;
    }
}

}  // namespace
}  // namespace tazmer::e2e
