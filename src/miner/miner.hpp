#pragma once
// The mining coordinator: turns pool work into GPU jobs and found nonces into shares.
// Pool requests reach its mining task through a slot that keeps only the newest, so the
// pool client never waits on it; shares go to the pool client without waiting either.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/miner_snapshot.hpp"
#include "gpumining/command.hpp"
#include "gpumining/gpu_miner.hpp"
#include "meter/meter.hpp"
#include "meter/periodic_timer.hpp"
#include "miner/gpu_figures.hpp"
#include "miner/job_table.hpp"
#include "miner/miner_request.hpp"
#include "miner/pool_link.hpp"
#include "miner/request_slot.hpp"
#include "miner/share_checker.hpp"
#include "runtime/started.hpp"
#include "stratum/stratum_client/miner_handle.hpp"
#include "telemetry/choose_source.hpp"
#include "telemetry/gpu_reading.hpp"
#include "telemetry/sampler.hpp"
#include "telemetry/temperature_limit.hpp"

namespace tazmer::miner {

inline constexpr std::size_t kMinHeaderLength = 180;
inline constexpr std::size_t kMaxHeaderLength = gpumining::kMaxHeaderLength;
inline constexpr std::size_t kGraffitiOffset = 148;
inline constexpr std::size_t kGraffitiLength = 32;

// What the miner is started with; the command line fills it in.
struct MinerSettings {
    std::vector<std::int32_t> devices;  // every GPU when empty
    bool exit_on_gpu_down = false;
    // Where the GPUs' telemetry comes from; none: no figures, no limit kept.
    std::optional<telemetry::GpuVendor> telemetry_vendor;
    telemetry::TemperatureLimit temp_limit{};
};

class Miner final : public stratum::MinerHandle, public std::enable_shared_from_this<Miner> {
  public:
    // `pool` is the Miner's way to the pool; start-up puts the two together.
    static std::shared_ptr<Miner> create(asio::any_io_executor executor,
                                         std::shared_ptr<meter::Meter> meter,
                                         std::shared_ptr<PoolLink> pool,
                                         MinerSettings settings = {});

    // Starts the client, the meter and the mining task, then waits for good. Returns
    // only when mining cannot begin (no GPU); the mining task has logged why.
    asio::awaitable<void> start();
    // The starting half of `start`: returns once all three tasks run.
    asio::awaitable<void> launch();
    asio::awaitable<void> mine();
    // Never waits on the pool or the GPUs: stops the client and the meter and hands the
    // mining task its stop.
    asio::awaitable<void> stop();

    asio::awaitable<void> set_graffiti(std::vector<std::uint8_t> graffiti) override;
    asio::awaitable<void> set_target(std::string target) override;
    asio::awaitable<void> new_work(std::string header, std::uint32_t mining_request_id) override;
    asio::awaitable<void> wait_for_work() override;
    asio::awaitable<void> connection_ended() override;

    // Hands a request to the mining task without waiting; dropped once the task ended.
    void send_request(MinerRequest request);

    const std::shared_ptr<meter::Meter>& meter() const { return meter_; }
    bool pool_connected() const { return pool_->connected(); }

    // A copy of the figures, safe from any thread; the program's version and uptime are
    // start-up's to fill in.
    api::MinerSnapshot view() const;

  private:
    using FailureChannel =
        asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

    Miner(asio::any_io_executor executor, std::shared_ptr<meter::Meter> meter,
          std::shared_ptr<PoolLink> pool, MinerSettings settings);

    using Figures = std::vector<std::unique_ptr<GpuFigures>>;
    void publish(std::shared_ptr<Figures> figures,
                 std::shared_ptr<const gpumining::GpuHealth> health);
    // Opens the telemetry source and starts its sampler; null without a source (one INFO
    // line says why).
    std::shared_ptr<telemetry::TelemetrySampler> start_telemetry(const gpumining::GpuMiner& gpu);
    // Holds the temperature limit for each GPU after a new sample.
    class TemperatureKeeper;

    asio::awaitable<void> mining_task(Started started);
    // Hands what the GPUs found to the CPU check, or drops and counts what can no longer
    // become a share.
    void handle_found(std::vector<gpumining::GpuMiner::WorkerFound> found, const JobTable& jobs,
                      ShareChecker& checker);
    // On the checker's thread: submits what passed, counts what failed and tells the
    // GPU's health of both.
    void handle_verdict(const CheckBatch& batch, std::vector<std::uint64_t> passed,
                        std::vector<std::uint64_t> failed, Figures& figures,
                        gpumining::GpuHealth& health);
    void log_gpu_lines(const Figures& figures) const;
    // The latest readings, one per GPU; empty ones without telemetry.
    std::vector<telemetry::GpuReading> readings(std::size_t gpus) const;
    // Wakes the mining task's tick wait so it takes a queued request at once.
    void ring_doorbell();
    std::optional<std::array<std::uint8_t, kGraffitiLength>> graffiti() const;
    std::optional<std::array<std::uint8_t, 32>> target() const;

    asio::any_io_executor executor_;
    // The mining task and its doorbell run here, one at a time.
    asio::strand<asio::any_io_executor> mining_strand_;
    std::shared_ptr<meter::Meter> meter_;
    std::shared_ptr<PoolLink> pool_;
    const std::vector<std::int32_t> devices_;  // --devices; empty: all
    const bool exit_on_gpu_down_;
    const std::optional<telemetry::GpuVendor> telemetry_vendor_;
    const telemetry::TemperatureLimit temp_limit_;

    // Each lock guards only the copying or storing of its value, never a wait.
    mutable std::shared_mutex graffiti_mutex_;
    std::optional<std::array<std::uint8_t, kGraffitiLength>> graffiti_;
    mutable std::shared_mutex target_mutex_;
    // Like the graffiti, each connection's own: none until its pool sends one.
    std::optional<std::array<std::uint8_t, 32>> target_;
    // Exists from construction, so work that arrives while the tasks start is kept.
    RequestSlot requests_;

    std::mutex doorbell_mutex_;
    std::weak_ptr<meter::PeriodicTimer> mining_timer_;

    std::shared_ptr<FailureChannel> mining_failed_;
    DropCounters drops_;
    std::atomic<std::uint64_t> shares_found_{0};
    std::atomic<std::uint64_t> shares_submitted_{0};
    std::atomic<std::int64_t> job_request_id_{-1};  // -1: none yet
    // Set once by the mining task, for view().
    mutable std::mutex view_mutex_;
    std::shared_ptr<Figures> published_figures_;
    std::shared_ptr<const gpumining::GpuHealth> published_health_;
    std::shared_ptr<telemetry::TelemetrySampler> sampler_;
};

}  // namespace tazmer::miner
