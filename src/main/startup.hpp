#pragma once

#include <asio/awaitable.hpp>

#include "main/cli.hpp"

namespace tazmer {

// Creates the long-lived objects, installs the shutdown path and starts every task.
// Never completes: the process ends through the shutdown task.
asio::awaitable<void> startup_sequence(const Cli& cli);

}  // namespace tazmer
