#pragma once
// The front end's handle on every GPU: one worker thread per GPU, fed through its own
// command channel, reporting through two channels shared by all workers.

#include <cstdint>
#include <span>
#include <vector>

#include "gpumining/channel.hpp"
#include "gpumining/command.hpp"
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

    // Found nonces refused because kFoundNonceCapacity were waiting, since the last call.
    std::uint64_t take_dropped_nonces() { return found_block_receiver_.take_dropped(); }

    std::size_t worker_count() const { return command_senders_.size(); }

  private:
    GpuMiner(Receiver<FoundBlock> found, Receiver<std::uint64_t> hashes,
             std::vector<Sender<Command>> senders);
    void broadcast(const Command& command, const char* name);

    Receiver<FoundBlock> found_block_receiver_;
    Receiver<std::uint64_t> hash_count_receiver_;
    std::vector<Sender<Command>> command_senders_;
};

}  // namespace tazmer::gpumining
