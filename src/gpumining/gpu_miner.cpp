#include "gpumining/gpu_miner.hpp"

#include <fmt/ranges.h>

#include <limits>
#include <system_error>
#include <thread>

#include "gpumining/blake3_cuda_wrapper.hpp"
#include "gpumining/gpu_worker.hpp"
#include "logging/logging.hpp"

namespace tazmer::gpumining {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kGpuMiningTarget);
    return logger;
}

}  // namespace

GpuMiner::GpuMiner(Receiver<FoundBlock> found, Receiver<std::uint64_t> hashes,
                   std::vector<Sender<Command>> senders)
    : found_block_receiver_(std::move(found)),
      hash_count_receiver_(std::move(hashes)),
      command_senders_(std::move(senders)) {}

Result<GpuMiner> GpuMiner::create() {
    auto [found_sender, found_receiver] = make_channel<FoundBlock>(kFoundNonceCapacity);
    auto [hash_sender, hash_receiver] = make_channel<std::uint64_t>(kHashCountCapacity);

    Result<std::vector<std::int32_t>> gpus = blake3_query_available_gpu();
    if (!gpus) return Result<GpuMiner>::failure(gpus.error());
    const std::vector<std::int32_t>& list = gpus.value();
    if (list.empty()) return Result<GpuMiner>::failure("no GPU is available");

    const std::uint64_t range_size = std::numeric_limits<std::uint64_t>::max() / list.size();
    log().debug("available gpu index {}", list);

    // Workers already started end by themselves once these senders are dropped.
    std::vector<Sender<Command>> senders;
    senders.reserve(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
        auto [command_sender, command_receiver] = make_channel<Command>(kCommandCapacity);
        senders.push_back(std::move(command_sender));
        try {
            std::thread(run_gpu_worker,
                        GpuWorkerSetup{k, range_size, list[k], std::move(command_receiver),
                                       hash_sender, found_sender})
                .detach();
        } catch (const std::system_error& error) {
            return Result<GpuMiner>::failure(
                fmt::format("cannot start the thread of GPU {}: {}", list[k], error.what()));
        }
    }
    return GpuMiner(std::move(found_receiver), std::move(hash_receiver), std::move(senders));
}

void GpuMiner::new_work(std::span<const std::uint8_t> header, std::span<const std::uint8_t> target,
                        std::uint32_t mining_request_id) {
    const Command work = command::NewWork{
        {header.begin(), header.end()}, {target.begin(), target.end()}, mining_request_id};
    broadcast(work, "NewWork");
}

void GpuMiner::pause() {
    broadcast(command::Pause{}, "Pause");
}

void GpuMiner::stop() {
    broadcast(command::Stop{}, "Stop");
}

void GpuMiner::broadcast(const Command& command, const char* name) {
    for (const Sender<Command>& sender : command_senders_) {
        if (!sender.send(command)) log().error(" Error send Command::{}: {}", name, kReceiverGone);
    }
}

std::vector<FoundBlock> GpuMiner::get_found_block() {
    std::vector<FoundBlock> blocks;
    while (std::optional<FoundBlock> block = found_block_receiver_.try_receive()) {
        blocks.push_back(std::move(*block));
    }
    return blocks;
}

}  // namespace tazmer::gpumining
