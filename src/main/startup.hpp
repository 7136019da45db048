#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "main/cli.hpp"
#include "telemetry/choose_source.hpp"

namespace tazmer {

// Creates the long-lived objects, installs the shutdown path and starts every task.
// Never completes: the process ends through the shutdown task. `vendor`: where the GPUs'
// telemetry comes from (none for an engine without a vendor).
asio::awaitable<void> startup_sequence(const Cli& cli, std::optional<telemetry::GpuVendor> vendor);

}  // namespace tazmer
