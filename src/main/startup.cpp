#include "main/startup.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "api/api_server.hpp"
#include "logging/logging.hpp"
#include "main/signals.hpp"
#include "miner/miner.hpp"

namespace tazmer {
namespace {

// The figures the program has today; the Miner fills the others (jobs, shares, drops,
// per-GPU figures) as it comes to count them.
api::SnapshotSource snapshot_source(const Cli& cli, const std::shared_ptr<miner::Miner>& miner) {
    const auto started = std::chrono::steady_clock::now();
    return [started, pool = cli.pool, tls = cli.tls, weak = std::weak_ptr(miner)] {
        api::MinerSnapshot s;
        s.version = std::string(kProgramVersion);
        s.uptime_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::steady_clock::now() - started)
                                                    .count());
        s.pool.address = pool;
        s.pool.tls = tls;
        if (auto miner = weak.lock()) {
            s.pool.connected = miner->pool_connected();
            s.rate_5s = miner->meter()->get_rate_5s();
            s.rate_1m = miner->meter()->get_rate_1m();
        }
        return s;
    };
}

// Bound before mining starts: a busy port ends the program before it takes the GPUs.
std::unique_ptr<api::ApiServer> start_api(const Cli& cli,
                                          const std::shared_ptr<miner::Miner>& miner) {
    if (!cli.api) return nullptr;
    spdlog::logger& log = logging::get("tazmer_oremill::api");
    auto server = std::make_unique<api::ApiServer>(api::ApiServerConfig{*cli.api, cli.api_token},
                                                   snapshot_source(cli, miner));
    try {
        server->start();
    } catch (const std::runtime_error& e) {
        log.error("{}", e.what());
        exit_process(1);
    }
    const bool v6 = cli.api->host.find(':') != std::string::npos;
    log.info("listening on http://{}{}{}:{}/{}", v6 ? "[" : "", cli.api->host, v6 ? "]" : "",
             server->port(), cli.api_token ? " (token required)" : "");
    return server;
}

}  // namespace

asio::awaitable<void> startup_sequence(const Cli& cli) {
    std::shared_ptr<miner::Miner> miner = co_await miner::Miner::initialize(cli);
    std::unique_ptr<api::ApiServer> api_server = start_api(cli, miner);
    // Without a shutdown task the miner still mines; the signals' default actions end it.
    [[maybe_unused]] const std::error_code ignored = co_await handle_signals(miner);
    co_await miner->start();
    // Mining could not begin (no GPU); the mining task has said why.
    if (api_server) api_server->stop();
    exit_process(1);
}

}  // namespace tazmer
