#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tazmer::testpool {

struct PoolStats {
    std::uint64_t valid = 0;
    std::uint64_t invalid = 0;
    std::uint64_t duplicate = 0;
    std::uint64_t unknown_work = 0;
    std::uint64_t connections = 0;
    std::uint64_t subscribes = 0;
    std::vector<std::uint32_t> valid_request_ids;  // one entry per valid share, in order

    // "valid=1 invalid=0 duplicate=0 unknown_work=0 connections=1 subscribes=1"
    std::string summary_line() const;
    // One JSON object with the same keys plus "valid_request_ids".
    std::string to_json() const;
};

}  // namespace tazmer::testpool
