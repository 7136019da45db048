#pragma once
// The offline benchmark: the chosen GPUs mine a random header for a while with no pool,
// every hit is checked on the CPU, and the rates are printed per GPU and in total.

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace tazmer {

// Returns the exit status: 0, or 1 when a hit failed the CPU check, a GPU went down or
// no GPU could mine.
// The first SIGINT ends it early with the summary; a second one exits at once with 130.
int run_benchmark(std::uint32_t seconds, const std::vector<std::int32_t>& devices,
                  std::ostream& out);

}  // namespace tazmer
