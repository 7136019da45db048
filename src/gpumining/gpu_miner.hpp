#pragma once
// The front end's handle on every GPU: one worker thread per GPU, fed through its own
// command channel and reporting through its own found-nonce and hash-count channels, so
// every figure can be told per GPU.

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

// Found nonces and hash counts waiting for the mining task are bounded whatever the GPUs
// find: far more nonces than a pool connection's queue can take between two ticks.
inline constexpr std::uint64_t kFoundNonceCapacity = 65536;
inline constexpr std::uint64_t kHashCountCapacity = 256;
// Commands waiting for a worker that is busy in its engine.
inline constexpr std::uint64_t kCommandCapacity = 16;

class GpuMiner {
  public:
    // Queries the GPUs and starts one worker per GPU. Fails when the query fails, when
    // there is no GPU (the nonce space cannot be split zero ways), or when a thread
    // cannot be started.
    // `selected`: the GPU indexes to mine on (all when empty); indexes the engine does not
    // have are left out. `exit_on_gpu_down`: one down GPU calls for ending the process.
    static Result<GpuMiner> create(const std::vector<std::int32_t>& selected = {},
                                   bool exit_on_gpu_down = false);

    GpuMiner(GpuMiner&&) noexcept = default;
    GpuMiner& operator=(GpuMiner&&) noexcept = default;

    // None of these block, whatever the workers do (one may be held for good by a hung
    // launch). A worker that has ended makes its send fail; that is logged and the other
    // workers still get theirs. New work starts the GPUs' stall clocks, Pause and Stop
    // halt them.
    void new_work(std::span<const std::uint8_t> header, std::span<const std::uint8_t> target,
                  std::uint32_t job_number);
    void pause();
    void stop();
    // A too-hot GPU is paused (its launches in flight finish) and gets no new work; once
    // it cools it gets the current work again. See GpuHealth::set_too_hot.
    void set_too_hot(std::size_t worker, bool too_hot);

    struct WorkerFound {
        std::size_t worker = 0;  // position in the GPU list
        FoundBlock block;
    };
    // Every found batch waiting, each worker's in arrival order.
    std::vector<WorkerFound> take_found();
    std::vector<FoundBlock> get_found_block();

    // Nonces covered since the last call, by one worker or by all.
    std::uint64_t take_hash_count(std::size_t worker);
    std::uint64_t take_hash_count();

    // Found nonces refused because a worker had kFoundNonceCapacity waiting, since the
    // last call.
    std::uint64_t take_dropped_nonces();

    // The engine's index of the GPU at `worker` in the list, and its name.
    std::int32_t gpu_index(std::size_t worker) const { return gpu_indexes_[worker]; }
    const std::string& gpu_name(std::size_t worker) const { return gpu_names_[worker]; }
    // Its PCI address ("0000:03:00.0"); empty when the engine does not report it.
    const std::string& pci_address(std::size_t worker) const { return pci_addresses_[worker]; }

    std::size_t worker_count() const { return command_senders_.size(); }

    // Each GPU's health, kept by its worker and by the checks of its results (see
    // gpu_health.hpp); shareable with other threads.
    std::shared_ptr<GpuHealth> health() const { return health_; }
    // Takes down the GPUs whose launches stopped finishing: called regularly from outside
    // the workers.
    void check_stalls(GpuHealth::Clock::time_point now = GpuHealth::Clock::now()) {
        health_->check_stalls(now);
    }
    bool every_gpu_down() const { return health_->every_gpu_down(); }
    bool any_gpu_down() const { return health_->any_gpu_down(); }
    std::vector<GpuStatus> gpu_statuses() const { return health_->statuses(); }
    // Whether the GPUs' health calls for ending the process, and with which status.
    std::optional<HealthExit> health_exit_reason() const {
        return gpumining::health_exit_reason(*health_, exit_on_gpu_down_);
    }

  private:
    GpuMiner() = default;
    // To every worker but the too-hot ones, unless it is Stop.
    void broadcast(const Command& command, const char* name);
    void send(std::size_t worker, const Command& command, const char* name);

    std::vector<std::int32_t> gpu_indexes_;
    std::vector<std::string> gpu_names_;
    std::vector<std::string> pci_addresses_;
    std::vector<bool> too_hot_;
    // The last NewWork or Pause broadcast: what a GPU that cools down takes up.
    Command current_{command::Pause{}};
    std::vector<Receiver<FoundBlock>> found_receivers_;
    std::vector<Receiver<std::uint64_t>> hash_receivers_;
    std::vector<Sender<Command>> command_senders_;
    std::shared_ptr<GpuHealth> health_;
    bool exit_on_gpu_down_ = false;
};

}  // namespace tazmer::gpumining
