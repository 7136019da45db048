/*
 * Starts one miner per case against a pool that cannot be reached, sends each its termination
 * signals, and checks that each shuts down once, after the grace its case expects. logged_at reads
 * the miner's own timestamps, so the grace is measured as the miner logged it, while a steady
 * clock from the moment of sending bounds the whole exit. Every miner waits for its signal
 * handlers before any signal is sent, and results are collected in case order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The time of day of the log line that holds `at`, from its " YYYY-MM-DDTHH:MM:SS.mmm " stamp.
std::chrono::milliseconds logged_at(const std::string& log, std::size_t at) {
    // The line starts one past the last newline at or before `at`, or at 0 when there is none.
    const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    // Relies on the stamp's 'T' being the first 'T' in the line.
    const std::size_t time = log.find('T', line) + 1;
    const int hours = std::stoi(log.substr(time, 2));
    const int minutes = std::stoi(log.substr(time + 3, 2));
    const int seconds = std::stoi(log.substr(time + 6, 2));
    const int millis = std::stoi(log.substr(time + 9, 3));
    // For example, 23:59:59.500 gives ((23*60+59)*60+59)*1000+500 = 86,399,500 ms.
    return std::chrono::milliseconds(((hours * 60 + minutes) * 60 + seconds) * 1000 + millis);
}

// No pool is reachable: the miner idles, and shutdown is all there is to watch. The
// cases run side by side, since each takes the real five-second grace (or the tests'
// shorter one, where a case sets it).
TEST(EndToEndSignals, TerminationSignalsShutDownAfterTheGraceAndSighupIsIgnored) {
    struct Case {
        const char* name;
        std::vector<int> signals;  // sent in order, a second apart
        bool hangup_first;
        std::optional<std::string> test_grace_ms;  // TAZMER_TEST_GRACE_MS
        // Only the 1 s case sets this false; the "0" and "1000ms" cases keep it, so those values
        // must leave the five-second grace in force.
        bool real_grace = true;
    };
    const Case cases[] = {
        {"SIGINT", {SIGINT}, false, std::nullopt},
        {"SIGTERM", {SIGTERM}, false, std::nullopt},
        {"SIGQUIT", {SIGQUIT}, false, std::nullopt},
        {"second SIGINT", {SIGINT, SIGINT}, false, std::nullopt},
        {"SIGHUP then SIGTERM", {SIGTERM}, true, std::nullopt},
        {"test grace of 1 s", {SIGINT}, false, "1000", false},
        {"test grace of 0 ignored", {SIGINT}, false, "0"},
        {"test grace not a number ignored", {SIGINT}, false, "1000ms"},
    };
    std::vector<std::unique_ptr<testing::ChildProcess>> miners;
    for (const Case& c : cases) {
        // Port 1 on loopback gives no pool; verbosity 1 brings out the DEBUG "install signals
        // handle" line waited for below.
        miners.push_back(start_miner("127.0.0.1:1", 1, {"--verbosity", "1"},
                                     {{kGraceVariable, c.test_grace_ms}}));
    }
    for (std::size_t i = 0; i < miners.size(); ++i) {
        // A signal sent before the handlers are in place would meet the default disposition and
        // end the process without any shutdown to measure.
        ASSERT_TRUE(miners[i]->wait_for_stderr("install signals handle", 20s)) << cases[i].name;
    }
    for (std::size_t i = 0; i < miners.size(); ++i) {
        if (!cases[i].hangup_first) continue;
        // SIGHUP is sent and seen ignored before the SIGTERM sent below.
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
        // Any further signal goes a second apart, after shutdown has begun; the check on a second
        // "shutdowning..." line shows it starts no new shutdown.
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
        // The grace as the miner logged it (the wait above ends in case order).
        auto grace = logged_at(result.err, goodbye) - logged_at(result.err, shutdown);
        // Shutdown at 23:59:58.000 and goodbye at 00:00:03.000 give -86,395,000 ms, plus
        // 86,400,000 ms is 5,000 ms.
        if (grace < 0ms) grace += 24h;  // past midnight
        if (cases[i].real_grace) {
            EXPECT_GE(grace, 4900ms) << cases[i].name;
            EXPECT_GE(elapsed, 4500ms) << cases[i].name;
        } else {
            // The 1 s test grace must show as at least 0.9 s and under 2 s.
            EXPECT_GE(grace, 900ms) << cases[i].name;
            EXPECT_LT(grace, 2s) << cases[i].name;
        }
        EXPECT_LT(elapsed, 15s) << cases[i].name;
    }
}

}  // namespace
}  // namespace tazmer::e2e
