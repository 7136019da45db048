#include "main/startup.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "api/api_server.hpp"
#include "logging/logging.hpp"
#include "main/signals.hpp"
#include "meter/meter.hpp"
#include "miner/miner.hpp"
#include "miner/stratum_pool_link.hpp"
#include "stratum/stratum_client/stratum_client.hpp"

namespace tazmer {
namespace {

// A copy of the Miner's figures for the API's threads; the Miner's own copy is safe from
// any thread, so nothing here holds a lock of the Miner while a response is written.
api::SnapshotSource snapshot_source(const std::shared_ptr<miner::Miner>& miner) {
    const auto started = std::chrono::steady_clock::now();
    return [started, weak = std::weak_ptr(miner)] {
        const auto miner = weak.lock();
        api::MinerSnapshot s = miner ? miner->view() : api::MinerSnapshot{};
        s.version = std::string(kProgramVersion);
        s.uptime_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::steady_clock::now() - started)
                                                    .count());
        return s;
    };
}

// Bound before mining starts: a busy port ends the program before it takes the GPUs.
std::unique_ptr<api::ApiServer> start_api(const Cli& cli,
                                          const std::shared_ptr<miner::Miner>& miner) {
    if (!cli.api) return nullptr;
    spdlog::logger& log = logging::get("tazmer_oremill::api");
    auto server = std::make_unique<api::ApiServer>(api::ApiServerConfig{*cli.api, cli.api_token},
                                                   snapshot_source(miner));
    try {
        server->start();
    } catch (const std::runtime_error& e) {
        log.error("{}", e.what());
        exit_process(1);
    }
    if (cli.api_token_file) {
        if (auto warning = api::token_file_warning(*cli.api_token_file)) log.warn("{}", *warning);
    }
    const bool v6 = cli.api->host.find(':') != std::string::npos;
    log.info("listening on http://{}{}{}:{}/{}", v6 ? "[" : "", cli.api->host, v6 ? "]" : "",
             server->port(), cli.api_token ? " (token required)" : "");
    return server;
}

}  // namespace

asio::awaitable<void> startup_sequence(const Cli& cli, std::optional<telemetry::GpuVendor> vendor) {
    // The program put together: the pool client and the Miner, each with a way to the
    // other (the client holds the Miner weakly), on the executor that runs every task.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<stratum::StratumClient> client =
        stratum::StratumClient::create(executor, make_client_config(cli));
    miner::MinerSettings settings{cli.devices, cli.exit_on_gpu_down, vendor,
                                  telemetry::TemperatureLimit{cli.temp_limit, cli.temp_resume}};
    std::shared_ptr<miner::Miner> miner =
        miner::Miner::create(executor, meter::Meter::create(),
                             std::make_shared<miner::StratumPoolLink>(client), std::move(settings));
    // Named, not a temporary in the co_await: g++ 12 workaround (see README, Development).
    std::weak_ptr<stratum::MinerHandle> handle = miner;
    co_await client->set_miner(std::move(handle));
    std::unique_ptr<api::ApiServer> api_server = start_api(cli, miner);
    // Without a shutdown task the miner still mines; the signals' default actions end it.
    [[maybe_unused]] const std::error_code ignored = co_await handle_signals(miner);
    co_await miner->start();
    // Mining could not begin (no GPU); the mining task has said why.
    if (api_server) api_server->stop();
    exit_process(1);
}

}  // namespace tazmer
