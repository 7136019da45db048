#include "main/startup.hpp"

#include "main/signals.hpp"
#include "miner/miner.hpp"

namespace tazmer {

asio::awaitable<void> startup_sequence(const Cli& cli) {
    std::shared_ptr<miner::Miner> miner = co_await miner::Miner::initialize(cli);
    // Without a shutdown task the miner still mines; the signals' default actions end it.
    [[maybe_unused]] const std::error_code ignored = co_await handle_signals(miner);
    co_await miner->start();
    // Mining could not begin (no GPU); the mining task has said why.
    exit_process(1);
}

}  // namespace tazmer
