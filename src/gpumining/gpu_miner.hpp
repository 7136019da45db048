#pragma once
// The front end's handle on every GPU: one worker thread per GPU, fed through its own
// command channel, reporting through two channels shared by all workers.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpumining/channel.hpp"
#include "gpumining/command.hpp"
#include "gpumining/gpu_health.hpp"
#include "gpumining/result.hpp"

namespace tazmer::gpumining {

class GpuMiner {
  public:
    // Queries the GPUs and starts one worker per GPU. Fails when the query fails, when
    // there is no GPU (the nonce space cannot be split zero ways), or when a thread
    // cannot be started.
    static Result<GpuMiner> create();

    GpuMiner(GpuMiner&&) noexcept = default;
    GpuMiner& operator=(GpuMiner&&) noexcept = default;

    // None of these block. A worker that has ended makes its send fail; that is logged
    // and the other workers still get theirs.
    void new_work(std::span<const std::uint8_t> header, std::span<const std::uint8_t> target,
                  std::uint32_t mining_request_id);
    void pause();
    void stop();

    // Every found batch waiting, in arrival order.
    std::vector<FoundBlock> get_found_block();

    // Nonce counts covered by the workers, drained by the meter's feeder.
    Receiver<std::uint64_t>& hash_count_receiver() { return hash_count_receiver_; }

    std::size_t worker_count() const { return command_senders_.size(); }

    // Each GPU's health, kept by its worker (see gpu_health.hpp).
    bool every_gpu_down() const { return health_->every_gpu_down(); }
    bool any_gpu_down() const { return health_->any_gpu_down(); }
    std::vector<GpuStatus> gpu_statuses() const { return health_->statuses(); }
    // Whether the GPUs' health calls for ending the process, and with which status.
    std::optional<HealthExit> health_exit_reason() const {
        return gpumining::health_exit_reason(*health_);
    }

  private:
    GpuMiner(Receiver<FoundBlock> found, Receiver<std::uint64_t> hashes,
             std::vector<Sender<Command>> senders, std::shared_ptr<GpuHealth> health);
    void broadcast(const Command& command, const char* name);

    Receiver<FoundBlock> found_block_receiver_;
    Receiver<std::uint64_t> hash_count_receiver_;
    std::vector<Sender<Command>> command_senders_;
    std::shared_ptr<GpuHealth> health_;
};

}  // namespace tazmer::gpumining
