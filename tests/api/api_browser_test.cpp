// The dashboard in a real headless browser, against a server whose figures move like a
// rig's: no console error, one row per GPU, a chart that has drawn points.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "api/api_server.hpp"
#include "support/process.hpp"

namespace tazmer::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kToken = "browser token/+=";  // needs encoding in the fragment

class DashboardInBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
        server_ = std::make_unique<ApiServer>(
            ApiServerConfig{Endpoint{"127.0.0.1", 0, true}, std::string(kToken)}, [this] {
                const double step = polls_++;
                MinerSnapshot s;
                s.version = "0.1.8";
                // The last line's time is far from the browser's clock: the page shows
                // the miner's count of seconds.
                s.pool = {"127.0.0.1:3333", true, false, 7, 1'000'000'000, 3};
                s.gpus = {{0, "Sim GPU 0", "mining", 1.0e6 + step * 1e4, 1.0e6, 1u << 30, 3, 0},
                          {1, "Sim GPU 1", "paused", 0.8e6 - step * 1e4, 0.8e6, 1u << 29, 1, 0}};
                // Only GPU 1 reports telemetry: the chart follows the hottest reported.
                s.gpus[1].pci_bus = "0000:01:00.0";
                s.gpus[1].temperature_celsius = 60.0 + step;
                s.gpus[1].power_watts = 150.0;
                s.rate_5s = s.gpus[0].rate_5s + s.gpus[1].rate_5s;
                s.rate_1m = 1.8e6;
                return s;
            });
        server_->start();
        profile_ = std::filesystem::temp_directory_path() /
                   ("tazmer_chromium_" + std::to_string(::getpid()));
    }
    void TearDown() override { std::filesystem::remove_all(profile_); }

    // The DOM after the page ran for `budget` of virtual time (polls every 2 s).
    testing::ProcessResult dump_dom(const std::string& fragment) {
        return testing::run_process(
            kChromium,
            {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile_.string(), "--enable-logging=stderr", "--v=0",
             "--virtual-time-budget=9000", "--dump-dom",
             "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + fragment},
            {}, 90s);
    }

    std::atomic<int> polls_{0};
    std::unique_ptr<ApiServer> server_;
    std::filesystem::path profile_;
};

std::size_t count(const std::string& text, const std::regex& pattern) {
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), {}));
}

// Chromium prints console messages and policy violations of the page as CONSOLE lines.
void expect_no_console_output(const testing::ProcessResult& result) {
    EXPECT_THAT(result.err, Not(HasSubstr("CONSOLE"))) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("Content Security Policy"))) << result.err;
}

TEST_F(DashboardInBrowser, ShowsEveryGpuAndDrawsTheChart) {
    // "/" and "+" as they are: a "+" read as a space would make the token wrong.
    const auto result = dump_dom("#token=browser%20token/+%3D");
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string& dom = result.out;
    expect_no_console_output(result);

    EXPECT_EQ(count(dom, std::regex(R"(<tr data-gpu="\d+")")), 2u) << dom;
    EXPECT_THAT(dom, HasSubstr("<td>Sim GPU 1</td><td class=\"\">paused</td>"));
    EXPECT_THAT(dom, HasSubstr("<td>0000:01:00.0</td>"));
    EXPECT_THAT(dom, HasSubstr("<td>–</td><td>150 W</td>")) << "no fan figure: a dash";
    EXPECT_THAT(dom, HasSubstr("class=\"good\">connected</dd>"));
    EXPECT_THAT(dom, HasSubstr("<dd id=\"pool-last\">3 s ago</dd>"));

    // Every series has drawn the points of several polls.
    const std::regex series(
        R"re(data-series="(total|0|1|temp)" data-points="(\d+)" points="([^"]*)")re");
    std::size_t drawn = 0;
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), series);
         it != std::sregex_iterator(); ++it) {
        ++drawn;
        const int points = std::stoi((*it)[2]);
        EXPECT_GE(points, 3) << (*it)[1];
        EXPECT_EQ(count((*it)[3], std::regex(R"([0-9.]+,[0-9.]+)")), std::size_t(points));
    }
    EXPECT_EQ(drawn, 4u) << dom;
    EXPECT_GE(polls_.load(), 3);
}

TEST_F(DashboardInBrowser, WithoutTheTokenItSaysSoAndShowsNothing) {
    const auto result = dump_dom("");
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("this miner needs a token"));
    EXPECT_EQ(count(result.out, std::regex("<tr data-gpu=")), 0u);
    EXPECT_EQ(polls_.load(), 0);
}

}  // namespace
}  // namespace tazmer::api
