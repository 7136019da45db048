#pragma once
// GET /metrics: the Prometheus text exposition format, version 0.0.4.

#include <string>
#include <string_view>

#include "api/miner_snapshot.hpp"

namespace tazmer::api {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string render_metrics(const MinerSnapshot& snapshot);

}  // namespace tazmer::api
