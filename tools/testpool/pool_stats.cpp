/*
 * Formats the pool's counters two ways: a line of space-separated key=value pairs for standard
 * output, and a one-line JSON object that adds the valid request ids, joined by commas.
 */
#include "pool_stats.hpp"

#include <fmt/format.h>

namespace tazmer::testpool {

std::string PoolStats::summary_line() const {
    return fmt::format(
        "valid={} invalid={} duplicate={} unknown_work={} connections={} subscribes={}", valid,
        invalid, duplicate, unknown_work, connections, subscribes);
}

std::string PoolStats::to_json() const {
    return fmt::format(
        R"({{"valid":{},"invalid":{},"duplicate":{},"unknown_work":{},"connections":{},"subscribes":{},"valid_request_ids":[{}]}})",
        valid, invalid, duplicate, unknown_work, connections, subscribes,
        fmt::join(valid_request_ids, ","));
}

}  // namespace tazmer::testpool
