/*
 * Feeds a metrics exposition to outside parsers and turns their verdicts into gtest results. Each
 * function writes the text to a temporary file named after the process id and runs a tool over it:
 * python3 with tests/api/parse_metrics.py under TAZMER_SOURCE_DIR, whose JSON output becomes
 * ParsedMetrics, or promtool. Both skip quietly when their tool is absent and report problems with
 * non-fatal expectations.
 */
#include "api/metrics_parser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace tazmer::api::testing {

std::optional<double> ParsedMetrics::value(const std::string& name,
                                           const std::map<std::string, std::string>& labels) const {
    // Labels must match as a whole map, so a sample with an extra label does not count; a second
    // match is reported as a failure and the later value wins.
    std::optional<double> found;
    for (const ParsedSample& sample : samples) {
        if (sample.name != name || sample.labels != labels) continue;
        EXPECT_FALSE(found) << "two samples " << name;
        found = sample.value;
    }
    return found;
}

std::optional<ParsedMetrics> parse_with_prometheus_client(const std::string& exposition) {
    const char* source_dir = std::getenv("TAZMER_SOURCE_DIR");
    if (source_dir == nullptr) {
        ADD_FAILURE() << "TAZMER_SOURCE_DIR is not set";
        return std::nullopt;
    }
    const auto probe =
        tazmer::testing::run_process("/usr/bin/env", {"python3", "-c", "import prometheus_client"});
    // A failed import means the library is absent, so this skips without failing the test.
    if (probe.exit_status != 0) return std::nullopt;

    const auto path = std::filesystem::temp_directory_path() /
                      ("tazmer_metrics_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(path, std::ios::binary) << exposition;
    const auto result = tazmer::testing::run_process(
        "/usr/bin/env",
        {"python3", std::string(source_dir) + "/tests/api/parse_metrics.py", path.string()});
    std::filesystem::remove(path);
    if (result.exit_status != 0) {
        ADD_FAILURE() << "prometheus-client refused the exposition:\n"
                      << result.err << "\n"
                      << exposition;
        // An empty result rather than nullopt, so a caller that skips on nullopt still runs its
        // checks and finds no samples.
        return ParsedMetrics{};
    }
    const auto json = nlohmann::json::parse(result.out);
    ParsedMetrics parsed;
    parsed.types = json["types"].get<std::map<std::string, std::string>>();
    parsed.help = json["help"].get<std::map<std::string, std::string>>();
    for (const auto& sample : json["samples"]) {
        // Each sample arrives as [name, labels, value]; a value given as a string is converted
        // with strtod.
        const auto& value = sample[2];
        parsed.samples.push_back(
            {sample[0].get<std::string>(), sample[1].get<std::map<std::string, std::string>>(),
             value.is_string() ? std::strtod(value.get<std::string>().c_str(), nullptr)
                               : value.get<double>()});
    }
    return parsed;
}

bool check_with_promtool(const std::string& exposition) {
    constexpr const char* kPromtool = "/usr/bin/promtool";
    if (!std::filesystem::exists(kPromtool)) return false;
    const auto path = std::filesystem::temp_directory_path() /
                      ("tazmer_promtool_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(path, std::ios::binary) << exposition;
    const auto result = tazmer::testing::run_process(
        "/bin/sh", {"-c", std::string(kPromtool) + " check metrics < \"$1\"", "sh", path.string()});
    std::filesystem::remove(path);
    EXPECT_EQ(result.exit_status, 0) << "promtool:\n"
                                     << result.out << result.err << "\n"
                                     << exposition;
    // Any output at all, lint warnings included, fails the test, not only a non-zero exit.
    EXPECT_EQ(result.out + result.err, "") << exposition;
    return true;
}

}  // namespace tazmer::api::testing
