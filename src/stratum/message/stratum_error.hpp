#pragma once

#include <string>

namespace tazmer::stratum {

// A failure on the pool connection, carried as the text that callers log.
struct StratumError {
    std::string text;
    bool operator==(const StratumError&) const = default;
};

}  // namespace tazmer::stratum
