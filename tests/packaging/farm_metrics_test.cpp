// The alert rules and the dashboard against what a live miner serves: a metric renamed in
// the miner, or misspelt in a rule, would leave an alert that can never fire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "api/raw_http.hpp"
#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every tazmer_ name in the files but the programs'.
std::set<std::string> named_metrics(const std::filesystem::path& source) {
    static const std::regex name(R"(\btazmer_(?!gpu_oremill)[a-z0-9_]+)");
    std::set<std::string> names;
    for (const char* file :
         {"packaging/prometheus/tazmer-alerts.yml", "packaging/grafana/tazmer-dashboard.json"}) {
        const std::string text = read_file(source / file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
             it != std::sregex_iterator(); ++it) {
            names.insert(it->str());
        }
    }
    return names;
}

// The sample names of a text exposition.
std::set<std::string> served_metrics(const std::string& exposition) {
    std::set<std::string> names;
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        names.insert(line.substr(0, line.find_first_of("{ ")));
    }
    return names;
}

TEST(FarmMonitoring, EveryMetricOfTheRulesAndTheDashboardIsServed) {
    const char* source = std::getenv("TAZMER_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const auto named = named_metrics(source);
    // The rules and panels cover hash rate, shares, errors, pool and GPU state at least.
    ASSERT_GE(named.size(), 10u) << ::testing::PrintToString(named);

    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 2, {"--api", "127.0.0.1:0"});
    const std::string marker = "INFO tazmer_oremill::api > listening on http://127.0.0.1:";
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()},
        [&] { return miner->err().find(marker) != std::string::npos; }, 30s))
        << miner->err();
    const auto at = miner->err().find(marker) + marker.size();
    const auto port = static_cast<std::uint16_t>(std::stoi(miner->err().substr(at)));
    // After the first share every counter a farm watches has been through its first update.
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return !pool.shares().empty(); }, 60s))
        << miner->err();

    api::testing::RawConnection connection(port);
    connection.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(connection.read_status(10s), 200);
    const std::string& response = connection.last_response();
    const std::string exposition = response.substr(response.find("\r\n\r\n") + 4);
    const auto served = served_metrics(exposition);

    // Not served yet by this miner: the cards' temperatures.
    const std::set<std::string> not_yet = {"tazmer_gpu_temperature_celsius"};
    for (const auto& name : named) {
        if (not_yet.contains(name)) continue;
        EXPECT_TRUE(served.contains(name)) << name << " is not in /metrics:\n" << exposition;
    }
    // Both stand-in GPUs have their series.
    EXPECT_THAT(exposition, ::testing::HasSubstr("tazmer_gpu_up{gpu=\"0\"} 1"));
    EXPECT_THAT(exposition, ::testing::HasSubstr("tazmer_gpu_up{gpu=\"1\"} 1"));
    interrupt(*miner);
}

}  // namespace
}  // namespace tazmer::e2e
