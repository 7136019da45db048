#pragma once
// The front end's process-wide logger: one line per record on standard error,
// " <local time> <LEVEL> <target> > <message>", one spdlog logger per target.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace tazmer::logging {

inline constexpr std::string_view kRootTarget = "tazmer_oremill";
inline constexpr std::string_view kStratumClientTarget = "tazmer_oremill::stratum::stratum_client";
inline constexpr std::string_view kMinerTarget = "tazmer_oremill::miner";
inline constexpr std::string_view kMeterTarget = "tazmer_oremill::meter";
inline constexpr std::string_view kGpuMiningTarget = "tazmer_oremill::gpumining";

// The line layout every logger uses (exposed for tests and extra sinks).
std::unique_ptr<spdlog::formatter> make_formatter();

// Level name ("info", "debug", "trace") for a --verbosity value.
std::string_view level_name_for_verbosity(unsigned verbosity);

// Writes `level_name` into SPDLOG_LEVEL (replacing any user value) and loads the
// levels from it, so the level is global and comes from the command line only.
void setup(std::string_view level_name);

// The logger for a target, created on first use with the shared sink and layout.
// Safe from any thread, before or after setup().
spdlog::logger& get(std::string_view target);

}  // namespace tazmer::logging
