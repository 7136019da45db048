#pragma once
// Runs Python's prometheus-client text parser and promtool over an exposition, so the
// tests check what real scrapers read rather than our own idea of the format.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tazmer::api::testing {

struct ParsedSample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct ParsedMetrics {
    std::map<std::string, std::string> types;  // family -> "gauge", "counter", ...
    std::map<std::string, std::string> help;
    std::vector<ParsedSample> samples;

    // The value of the one sample with this name and labels; empty when there is none.
    std::optional<double> value(const std::string& name,
                                const std::map<std::string, std::string>& labels = {}) const;
};

// Empty when the parser is not installed. Fails the calling test when the parser refuses
// the text.
std::optional<ParsedMetrics> parse_with_prometheus_client(const std::string& exposition);

// Runs `promtool check metrics` (the Prometheus server's own parser, and its lint) over
// the exposition; false when promtool is not installed. Fails the calling test when
// promtool reports anything.
bool check_with_promtool(const std::string& exposition);

}  // namespace tazmer::api::testing
