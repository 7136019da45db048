#pragma once
// The shutdown path: SIGINT, SIGQUIT and SIGTERM stop the miner, give its tasks five
// seconds and end the process with status 0.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "miner/miner.hpp"
#include "runtime/exit_process.hpp"

namespace tazmer {

inline constexpr std::chrono::seconds kShutdownGrace{5};

// kShutdownGrace, or the whole milliseconds of TAZMER_TEST_GRACE_MS where that holds a
// positive number: only tests set it, so that each stopped miner does not cost them 5 s.
std::chrono::milliseconds shutdown_grace();

// Registers SIGHUP, SIGTERM, SIGINT and SIGQUIT and starts the shutdown task; returns
// once the task runs, or the registration error (then there is no shutdown task).
asio::awaitable<std::error_code> handle_signals(std::shared_ptr<miner::Miner> miner);

}  // namespace tazmer
