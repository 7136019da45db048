#pragma once

#include <string>

#include "api/miner_snapshot.hpp"

namespace tazmer::api {

// The body of GET /api/v1/summary. Rates are numbers in hashes per second; a figure that
// does not exist yet (no job, no line from the pool) is null rather than a made-up zero.
std::string summary_json(const MinerSnapshot& snapshot);

}  // namespace tazmer::api
