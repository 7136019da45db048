#pragma once
// Runs Python's prometheus-client text parser over an exposition, so the tests check what
// a real scraper reads rather than our own idea of the format.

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

}  // namespace tazmer::api::testing
