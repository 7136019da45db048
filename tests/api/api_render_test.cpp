// The summary and the metrics rendered from one hand-made snapshot, read back by a JSON
// parser, by prometheus-client's text parser and by promtool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "api/metrics.hpp"
#include "api/metrics_parser.hpp"
#include "api/summary_json.hpp"

namespace tazmer::api {
namespace {

using Labels = std::map<std::string, std::string>;

// Three GPUs in different states, one name that would break a naive label writer, one
// drop reason beyond the known three, and counts past 2^53.
MinerSnapshot sample_snapshot() {
    // The snapshot holds three GPUs in different states, an escaping-heavy name, four drop reasons
    // and a hash count of 2^64 - 1, the largest uint64 value.
    MinerSnapshot s;
    s.version = "0.1.8";
    s.uptime_s = 3725;
    // Fields are in the order of the summary's pool object: address, connected, tls,
    // job_request_id, last_line_unix, last_line_age_s.
    s.pool = {"pool.example.com:443", true, true, 41, 1'800'000'000, 7};
    s.rate_5s = 1.5e9;
    s.rate_1m = 1'234'567.25;
    s.shares_found = 12;
    s.shares_submitted = 9;
    // "stale" is not among the reasons the summary always lists. "earlier_connection" is left out
    // here, so it must appear as 0.
    s.shares_dropped = {{"queue_full", 2}, {"unknown_job", 1}, {"stale", 4}};
    s.hardware_errors = 3;
    s.pool_reconnects = 5;
    s.pool_switches = 1;
    // The second GPU has index 3, so labels and JSON must use the index field and not the vector
    // position. GPU 0's name holds a quote, a backslash and a newline.
    s.gpus = {
        {0, "Sim GPU \"A\" \\ 8.6\nx", "mining", 1.0e9, 0.9e9, 18'446'744'073'709'551'615u, 7, 0},
        {3, "Sim GPU B", "down", 0, 0.5, 12, 2, 3, 5},
        {4, "Sim GPU C", "not started", 0, 0, 0, 0, 0, 0}};
    // GPU 0 reports every figure, GPU 3 only its slot, GPU 4 nothing.
    s.gpus[0].pci_bus = "0000:01:00.0";
    s.gpus[0].temperature_celsius = 62.5;
    s.gpus[0].fan_percent = 70;
    s.gpus[0].power_watts = 180;
    s.gpus[0].core_clock_hertz = 1'800'000'000;
    // gpus[1] is the GPU with index 3. It gets only a bus slot, so its telemetry series must be
    // absent.
    s.gpus[1].pci_bus = "0000:0a:00.0";
    return s;
}

TEST(SummaryJson, CarriesEveryFigureWithItsType) {
    const auto j = nlohmann::json::parse(summary_json(sample_snapshot()));
    EXPECT_EQ(j["version"], "0.1.8");
    EXPECT_EQ(j["uptime_s"], 3725);
    EXPECT_EQ(j["pool"], nlohmann::json({{"address", "pool.example.com:443"},
                                         {"connected", true},
                                         {"tls", true},
                                         {"job_request_id", 41},
                                         {"last_line_unix", 1'800'000'000},
                                         {"last_line_age_s", 7}}));
    // Rates are plain numbers in H/s, not formatted text.
    EXPECT_DOUBLE_EQ(j["hashrate"]["5s"].get<double>(), 1.5e9);
    EXPECT_DOUBLE_EQ(j["hashrate"]["1m"].get<double>(), 1'234'567.25);
    EXPECT_EQ(j["shares"]["found"], 12);
    EXPECT_EQ(j["shares"]["submitted"], 9);
    // "earlier_connection" appears with 0 even though the snapshot never set it.
    EXPECT_EQ(
        j["shares"]["dropped"],
        nlohmann::json(
            {{"queue_full", 2}, {"earlier_connection", 0}, {"unknown_job", 1}, {"stale", 4}}));
    EXPECT_EQ(j["hardware_errors"], 3);
    EXPECT_EQ(j["pool_reconnects"], 5);
    EXPECT_EQ(j["pool_switches"], 1);

    ASSERT_EQ(j["gpus"].size(), 3u);
    const auto& g0 = j["gpus"][0];
    EXPECT_EQ(g0["index"], 0);
    EXPECT_EQ(g0["name"], "Sim GPU \"A\" \\ 8.6\nx");
    EXPECT_EQ(g0["state"], "mining");
    // Reading the value as uint64 checks that 2^64 - 1 came through exactly and was not rounded
    // through a double.
    EXPECT_EQ(g0["hashes"].get<std::uint64_t>(), 18'446'744'073'709'551'615u);
    EXPECT_EQ(g0["shares"], 7);
    EXPECT_EQ(j["gpus"][1]["index"], 3);
    EXPECT_EQ(j["gpus"][1]["state"], "down");
    EXPECT_DOUBLE_EQ(j["gpus"][1]["hashrate"]["1m"].get<double>(), 0.5);
    EXPECT_EQ(j["gpus"][1]["hardware_errors"], 3);
    EXPECT_EQ(j["gpus"][1]["hits_lost"], 5);

    // Telemetry: the figures a GPU reports, null for the others; totals only when every
    // GPU reports its power.
    EXPECT_EQ(g0["pci_bus"], "0000:01:00.0");
    EXPECT_DOUBLE_EQ(g0["temperature_celsius"].get<double>(), 62.5);
    EXPECT_DOUBLE_EQ(g0["fan_percent"].get<double>(), 70);
    EXPECT_DOUBLE_EQ(g0["power_watts"].get<double>(), 180);
    EXPECT_EQ(g0["core_clock_hertz"], 1'800'000'000u);
    const auto& g2 = j["gpus"][2];
    for (const char* key :
         {"pci_bus", "temperature_celsius", "fan_percent", "power_watts", "core_clock_hertz"}) {
        EXPECT_TRUE(g2[key].is_null()) << key;
    }
    // The totals stay null because GPUs 3 and 4 report no power.
    EXPECT_TRUE(j["power_watts"].is_null());
    EXPECT_TRUE(j["hashes_per_joule"].is_null());
}

TEST(SummaryJson, FiguresThatDoNotExistYetAreNullAndNamesStayValidJson) {
    MinerSnapshot s;
    // Byte 0xff is never valid UTF-8. The name must still produce parseable JSON, and only the
    // untouched prefix is checked.
    s.gpus = {{0, std::string("bad \xff utf-8"), "paused"}};
    const std::string text = summary_json(s);
    const auto j = nlohmann::json::parse(text);  // throws on invalid UTF-8
    EXPECT_TRUE(j["pool"]["job_request_id"].is_null());
    EXPECT_TRUE(j["pool"]["last_line_unix"].is_null());
    EXPECT_TRUE(j["pool"]["last_line_age_s"].is_null());
    // A default snapshot still lists the three known drop reasons, each with 0.
    EXPECT_EQ(j["shares"]["dropped"],
              nlohmann::json({{"queue_full", 0}, {"earlier_connection", 0}, {"unknown_job", 0}}));
    EXPECT_THAT(j["gpus"][0]["name"].get<std::string>(), ::testing::StartsWith("bad "));
}

TEST(Metrics, PrometheusParserReadsEveryFigure) {
    const std::string text = render_metrics(sample_snapshot());
    const auto parsed = testing::parse_with_prometheus_client(text);
    if (!parsed) GTEST_SKIP() << "python3 with prometheus_client is not installed";

    const std::vector<std::pair<std::string, std::string>> families = {
        {"tazmer_build_info", "gauge"},
        {"tazmer_hashrate_hashes_per_second", "gauge"},
        {"tazmer_total_hashrate_hashes_per_second", "gauge"},
        {"tazmer_hashes", "counter"},  // the parser names counter families without _total
        {"tazmer_shares_submitted", "counter"},
        {"tazmer_hardware_errors", "counter"},
        {"tazmer_gpu_hits_lost", "counter"},
        {"tazmer_shares_dropped", "counter"},
        {"tazmer_gpu_up", "gauge"},
        {"tazmer_gpu_state", "gauge"},
        {"tazmer_gpu_info", "gauge"},
        {"tazmer_pool_connected", "gauge"},
        {"tazmer_pool_reconnects", "counter"},
        {"tazmer_pool_switches", "counter"},
    };
    for (const auto& [family, type] : families) {
        // An absent family compares as "missing", so the failure shows which family and which type
        // was expected.
        EXPECT_EQ(parsed->types.count(family) ? parsed->types.at(family) : "missing", type)
            << family;
        EXPECT_FALSE(parsed->help.count(family) && parsed->help.at(family).empty()) << family;
    }

    struct Expected {
        std::string name;
        Labels labels;
        double value;
    };
    // The fan's 70 percent must come out as a ratio of 0.7. 2^64 - 1 is not a double; it rounds to
    // 2^64, which EXPECT_DOUBLE_EQ accepts.
    const std::vector<Expected> expected = {
        {"tazmer_build_info", {{"version", "0.1.8"}}, 1},
        {"tazmer_uptime_seconds", {}, 3725},
        {"tazmer_total_hashrate_hashes_per_second", {{"window", "5s"}}, 1.5e9},
        {"tazmer_total_hashrate_hashes_per_second", {{"window", "1m"}}, 1'234'567.25},
        {"tazmer_hashrate_hashes_per_second", {{"gpu", "0"}, {"window", "5s"}}, 1.0e9},
        {"tazmer_hashrate_hashes_per_second", {{"gpu", "3"}, {"window", "1m"}}, 0.5},
        {"tazmer_hashes_total", {{"gpu", "0"}}, 18446744073709551615.0},
        {"tazmer_hashes_total", {{"gpu", "3"}}, 12},
        {"tazmer_shares_submitted_total", {{"gpu", "0"}}, 7},
        {"tazmer_hardware_errors_total", {{"gpu", "3"}}, 3},
        {"tazmer_gpu_hits_lost_total", {{"gpu", "3"}}, 5},
        {"tazmer_gpu_up", {{"gpu", "0"}}, 1},
        {"tazmer_gpu_up", {{"gpu", "3"}}, 0},
        {"tazmer_gpu_up", {{"gpu", "4"}}, 0},  // "not started" is a fault too
        {"tazmer_gpu_info",
         {{"gpu", "0"}, {"name", "Sim GPU \"A\" \\ 8.6\nx"}, {"bus", "0000:01:00.0"}},
         1},
        {"tazmer_gpu_info", {{"gpu", "3"}, {"name", "Sim GPU B"}, {"bus", "0000:0a:00.0"}}, 1},
        {"tazmer_gpu_info", {{"gpu", "4"}, {"name", "Sim GPU C"}, {"bus", ""}}, 1},
        {"tazmer_gpu_temperature_celsius", {{"gpu", "0"}}, 62.5},
        {"tazmer_gpu_fan_speed_ratio", {{"gpu", "0"}}, 0.7},
        {"tazmer_gpu_power_watts", {{"gpu", "0"}}, 180},
        {"tazmer_gpu_core_clock_hertz", {{"gpu", "0"}}, 1.8e9},
        {"tazmer_shares_found_total", {}, 12},
        {"tazmer_shares_dropped_total", {{"reason", "queue_full"}}, 2},
        {"tazmer_shares_dropped_total", {{"reason", "earlier_connection"}}, 0},
        {"tazmer_shares_dropped_total", {{"reason", "unknown_job"}}, 1},
        {"tazmer_shares_dropped_total", {{"reason", "stale"}}, 4},
        {"tazmer_pool_connected", {}, 1},
        {"tazmer_pool_reconnects_total", {}, 5},
        {"tazmer_pool_switches_total", {}, 1},
        {"tazmer_pool_last_line_timestamp_seconds", {}, 1.8e9},
    };
    for (const auto& e : expected) {
        const auto value = parsed->value(e.name, e.labels);
        ASSERT_TRUE(value) << e.name << " missing from\n" << text;
        EXPECT_DOUBLE_EQ(*value, e.value) << e.name;
    }
    // No series for a figure the GPU does not report: a 0 would read as a cold card.
    for (const char* name : {"tazmer_gpu_temperature_celsius", "tazmer_gpu_fan_speed_ratio",
                             "tazmer_gpu_power_watts", "tazmer_gpu_core_clock_hertz"}) {
        // GPU 3 reports no temperature, fan, power or clock, so none of these series may exist for
        // it.
        EXPECT_FALSE(parsed->value(name, {{"gpu", "3"}})) << name;
    }

    // The state: one series per GPU and known state, 1 for the GPU's own; one info series
    // per GPU.
    const std::map<std::string, std::string> states = {
        {"0", "mining"}, {"3", "down"}, {"4", "not started"}};
    std::size_t state_series = 0;
    std::size_t info_series = 0;
    for (const auto& sample : parsed->samples) {
        info_series += sample.name == "tazmer_gpu_info";
        if (sample.name != "tazmer_gpu_state") continue;
        ++state_series;
        // at() throws on a GPU label outside the table, so an unexpected GPU in the output fails
        // the test.
        const bool own = states.at(sample.labels.at("gpu")) == sample.labels.at("state");
        EXPECT_EQ(sample.value, own ? 1.0 : 0.0)
            << sample.labels.at("gpu") << " " << sample.labels.at("state");
    }
    // Each GPU gets one series per entry of kGpuStates, so N known states give 3 * N series.
    EXPECT_EQ(state_series, states.size() * std::size(kGpuStates));
    EXPECT_EQ(info_series, states.size());
    // Even a GPU that is down must have a series for every known state.
    for (const GpuStateInfo& state : kGpuStates) {
        EXPECT_TRUE(parsed->value("tazmer_gpu_state", {{"gpu", "3"}, {"state", state.name}}))
            << state.name;
    }
}

TEST(Metrics, PromtoolAcceptsTheExpositionWithoutALintFinding) {
    if (!testing::check_with_promtool(render_metrics(sample_snapshot()))) {
        GTEST_SKIP() << "promtool is not installed";
    }
    // The empty snapshot is run through promtool too; its return value is not used here.
    testing::check_with_promtool(render_metrics(MinerSnapshot{}));
}

// A device name is whatever the driver reports. Invalid UTF-8 and control bytes become
// U+FFFD, so that neither scraper refuses the whole page over one name.
TEST(Metrics, LabelValuesAreValidUtf8WithoutControlBytes) {
    // These are the UTF-8 bytes of U+FFFD, the replacement character.
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        std::string name;
        std::string label;
    };
    // Expected labels follow per-byte replacement. An overlong pair gives two, a surrogate three,
    // a code point beyond U+10FFFF four, and a cut sequence one per byte. An empty label means the
    // name must pass unchanged.
    const std::vector<Case> cases = {
        {"bad \xff byte", "bad " + r + " byte"},
        {"overlong \xc0\xaf slash", "overlong " + r + r + " slash"},
        {"surrogate \xed\xa0\x80", "surrogate " + r + r + r},
        {"beyond \xf4\x90\x80\x80", "beyond " + r + r + r + r},
        {"cut \xe2\x82", "cut " + r + r},
        {"cut at the end \xe2", "cut at the end " + r},
        {std::string("nul \0 byte", 10), "nul " + r + " byte"},
        {"tab\tcr\rdel\x7f esc\x1b", "tab" + r + "cr" + r + "del" + r + " esc" + r},
        {"kept: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5 \xc2\x85", ""},
        {"escaped: \\ \" \n", ""},
    };
    MinerSnapshot s;
    // The version label must be sanitised the same way as GPU names.
    s.version = "v\xff";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        s.gpus.push_back({static_cast<std::uint32_t>(i), cases[i].name, "mining"});
    }
    const std::string text = render_metrics(s);
    // promtool runs before either skip, so its check happens even when the Python parser is
    // missing.
    const bool promtool = testing::check_with_promtool(text);
    const auto parsed = testing::parse_with_prometheus_client(text);
    if (!parsed) GTEST_SKIP() << "python3 with prometheus_client is not installed";
    if (!promtool) GTEST_SKIP() << "promtool is not installed";
    EXPECT_EQ(parsed->value("tazmer_build_info", {{"version", "v" + r}}), 1.0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& label = cases[i].label.empty() ? cases[i].name : cases[i].label;
        EXPECT_EQ(parsed->value("tazmer_gpu_info",
                                {{"gpu", std::to_string(i)}, {"name", label}, {"bus", ""}}),
                  1.0)
            << cases[i].name;
    }
}

TEST(Metrics, EmptyRigStillParsesAndOddRatesAreValidNumbers) {
    MinerSnapshot s;
    // The quote in the version checks escaping inside the build_info label.
    s.version = "v\"1";
    // NaN and infinity must be written so that the parser reads them back as NaN and infinity.
    s.rate_5s = std::nan("");
    s.rate_1m = INFINITY;
    const std::string text = render_metrics(s);
    const auto parsed = testing::parse_with_prometheus_client(text);
    if (!parsed) GTEST_SKIP() << "python3 with prometheus_client is not installed";
    EXPECT_TRUE(
        std::isnan(*parsed->value("tazmer_total_hashrate_hashes_per_second", {{"window", "5s"}})));
    EXPECT_TRUE(
        std::isinf(*parsed->value("tazmer_total_hashrate_hashes_per_second", {{"window", "1m"}})));
    EXPECT_EQ(parsed->value("tazmer_build_info", {{"version", "v\"1"}}), 1.0);
    EXPECT_EQ(parsed->value("tazmer_pool_connected"), 0.0);
    // A default snapshot has no last pool line, so no timestamp series may be written.
    EXPECT_FALSE(parsed->value("tazmer_pool_last_line_timestamp_seconds"));
}

}  // namespace
}  // namespace tazmer::api
