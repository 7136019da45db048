#pragma once
// What the command line asks of the GPUs before mining: a listing, and checking that the
// GPUs chosen with --devices exist.

#include <iosfwd>
#include <optional>

#include "main/cli.hpp"

namespace tazmer {

// Prints one line per GPU on `out`; the exit status: 0, or 1 with no GPU (said on `err`).
int list_devices(std::ostream& out, std::ostream& err);

// nullopt when every GPU of --devices exists; otherwise the command-line error status
// (2) after an error line on `err` naming the first that does not.
std::optional<int> check_device_selection(const Cli& cli, std::ostream& err);

}  // namespace tazmer
