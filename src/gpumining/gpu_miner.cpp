/*
 * GpuMiner::create lists the engine's GPUs, keeps the selected ones, splits the 64-bit nonce space
 * evenly among them and starts one detached worker thread per GPU. Each worker gets its own
 * command, found-block and hash-count channels, and all workers share one GpuHealth. Commands go
 * out through broadcast and send, which remember the last NewWork or Pause so that a GPU that
 * cools down can take it up again. Results are drained with try_receive loops, so no call here
 * waits on a worker.
 */
#include "gpumining/gpu_miner.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "gpumining/engine.hpp"
#include "gpumining/gpu_worker.hpp"
#include "logging/logging.hpp"

namespace tazmer::gpumining {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kGpuMiningTarget);
    return logger;
}

}  // namespace

Result<GpuMiner> GpuMiner::create(const std::vector<std::int32_t>& selected,
                                  bool exit_on_gpu_down) {
    Result<std::vector<std::int32_t>> gpus = query_engine_gpus();
    if (!gpus) return Result<GpuMiner>::failure(gpus.error());
    std::vector<std::int32_t> list = gpus.value();
    // An empty selection keeps every GPU. Selected indexes the engine does not list simply match
    // nothing.
    if (!selected.empty()) {
        std::erase_if(list, [&](std::int32_t index) {
            return std::find(selected.begin(), selected.end(), index) == selected.end();
        });
    }
    // Checked before the division below, which would otherwise divide by zero.
    if (list.empty()) return Result<GpuMiner>::failure("no GPU is available");

    // With two GPUs each worker gets 9223372036854775807 nonces, and worker 1 starts at that value
    // (worker_number times range_size).
    const std::uint64_t range_size = std::numeric_limits<std::uint64_t>::max() / list.size();
    log().debug("available gpu index {}", list);
    auto health = std::make_shared<GpuHealth>(list, stall_rule_from_environment());

    // Workers already started end by themselves once their command senders are dropped.
    GpuMiner miner;
    miner.gpu_indexes_ = list;
    miner.exit_on_gpu_down_ = exit_on_gpu_down;
    for (const std::int32_t index : list) {
        const auto description = describe_engine_gpu(index);
        // A GPU the engine cannot describe is still mined on, named "unknown" with an empty PCI
        // address.
        miner.gpu_names_.push_back(description ? description->name : "unknown");
        miner.pci_addresses_.push_back(description ? description->pci_address : "");
    }
    // Sized before any worker starts, because broadcast reads this flag for every command sender.
    miner.too_hot_.assign(list.size(), false);
    for (std::size_t k = 0; k < list.size(); ++k) {
        auto [command_sender, command_receiver] = make_channel<Command>(kCommandCapacity);
        auto [found_sender, found_receiver] = make_channel<FoundBlock>(kFoundNonceCapacity);
        auto [hash_sender, hash_receiver] = make_channel<std::uint64_t>(kHashCountCapacity);
        miner.command_senders_.push_back(std::move(command_sender));
        miner.found_receivers_.push_back(std::move(found_receiver));
        miner.hash_receivers_.push_back(std::move(hash_receiver));
        try {
            std::thread(run_gpu_worker, GpuWorkerSetup{k, range_size, list[k], miner.gpu_names_[k],
                                                       std::move(command_receiver), hash_sender,
                                                       found_sender, health})
                .detach();
        } catch (const std::system_error& error) {
            return Result<GpuMiner>::failure(
                fmt::format("cannot start the thread of GPU {}: {}", list[k], error.what()));
        }
    }
    // health_ is set only once every thread has started; a failed create returns no miner at all.
    miner.health_ = std::move(health);
    return miner;
}

void GpuMiner::new_work(std::span<const std::uint8_t> header, std::span<const std::uint8_t> target,
                        std::uint32_t job_number) {
    const Command work = command::NewWork{
        {header.begin(), header.end()}, {target.begin(), target.end()}, job_number};
    // Marked before the command is sent, so a worker that enters kMining on it already finds its
    // stall clock allowed to run.
    health_->work_given(GpuHealth::Clock::now());
    broadcast(work, "NewWork");
}

void GpuMiner::pause() {
    // Withdrawn before Pause is sent, so GPUs still finishing their launches are not taken down as
    // stalled.
    health_->work_withdrawn();
    broadcast(command::Pause{}, "Pause");
}

void GpuMiner::stop() {
    health_->work_withdrawn();
    broadcast(command::Stop{}, "Stop");
}

void GpuMiner::set_too_hot(std::size_t worker, bool too_hot) {
    // An out-of-range worker or an unchanged flag does nothing, so repeated temperature reports
    // send no duplicate commands.
    if (worker >= too_hot_.size() || too_hot_[worker] == too_hot) return;
    too_hot_[worker] = too_hot;
    health_->set_too_hot(worker, too_hot);
    if (too_hot) {
        send(worker, command::Pause{}, "Pause");
    } else if (std::holds_alternative<command::NewWork>(current_)) {
        send(worker, current_, "NewWork");
    }
}

void GpuMiner::broadcast(const Command& command, const char* name) {
    // Stop is not stored, so current_ always holds the last NewWork or Pause.
    if (!std::holds_alternative<command::Stop>(command)) current_ = command;
    for (std::size_t k = 0; k < command_senders_.size(); ++k) {
        // Stop still reaches too-hot workers, so their threads end as well.
        if (too_hot_[k] && !std::holds_alternative<command::Stop>(command)) continue;
        send(k, command, name);
    }
}

void GpuMiner::send(std::size_t worker, const Command& command, const char* name) {
    // A failed send means that worker's receiver is gone; it is logged and the caller goes on to
    // the next worker.
    if (!command_senders_[worker].send(command)) {
        log().error(" Error send Command::{}: {}", name, kReceiverGone);
    }
}

std::vector<GpuMiner::WorkerFound> GpuMiner::take_found() {
    std::vector<WorkerFound> found;
    for (std::size_t k = 0; k < found_receivers_.size(); ++k) {
        // Drains each worker fully before moving to the next, which keeps each worker's batches in
        // arrival order.
        while (std::optional<FoundBlock> block = found_receivers_[k].try_receive()) {
            found.push_back({k, std::move(*block)});
        }
    }
    return found;
}

std::vector<FoundBlock> GpuMiner::get_found_block() {
    std::vector<FoundBlock> blocks;
    for (WorkerFound& found : take_found()) blocks.push_back(std::move(found.block));
    return blocks;
}

std::uint64_t GpuMiner::take_hash_count(std::size_t worker) {
    std::uint64_t hashes = 0;
    while (std::optional<std::uint64_t> count = hash_receivers_[worker].try_receive()) {
        hashes += *count;
    }
    return hashes;
}

std::uint64_t GpuMiner::take_hash_count() {
    std::uint64_t hashes = 0;
    for (std::size_t k = 0; k < hash_receivers_.size(); ++k) hashes += take_hash_count(k);
    return hashes;
}

std::uint64_t GpuMiner::take_dropped_nonces() {
    std::uint64_t dropped = 0;
    for (auto& receiver : found_receivers_) dropped += receiver.take_dropped();
    return dropped;
}

}  // namespace tazmer::gpumining
