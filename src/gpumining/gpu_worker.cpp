#include "gpumining/gpu_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "blake3/blake3.h"
#include "logging/logging.hpp"

namespace tazmer::gpumining {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kGpuMiningTarget);
    return logger;
}

constexpr std::uint32_t kResultCapacity = 1u << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Finalizes the engine on every way out of the worker.
class EngineHandle {
  public:
    explicit EngineHandle(void* handler) : handler_(handler) {}
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;
    ~EngineHandle() { finalize_handler(handler_); }
    void* get() const { return handler_; }

  private:
    void* handler_;
};

class GpuWorker {
  public:
    GpuWorker(GpuWorkerSetup setup, void* handler)
        : engine_(handler),
          setup_(std::move(setup)),
          start_(setup_.worker_number * setup_.range_size),
          end_(start_ + setup_.range_size),
          results_(kResultCapacity, 0) {}

    void run() {
        std::deque<Command> pending;
        for (;;) {
            if (pending.empty()) {
                if (!setup_.commands.receive(next_command_)) return;
                pending.push_back(std::move(next_command_));
            }
            // Of the commands already sent only the last still matters (each replaces the
            // search of the one before), unless one of them ends the worker. Taking them
            // one by one would cost an engine launch each and fall behind a pool that
            // sends work faster than a launch completes.
            while (setup_.commands.try_receive(next_command_)) {
                pending.push_back(std::move(next_command_));
            }
            const bool stop_requested = std::any_of(
                pending.begin(), pending.end(),
                [](const Command& c) { return std::holds_alternative<command::Stop>(c); });
            if (stop_requested) return;
            Command command = std::move(pending.back());
            pending.clear();
            if (auto* work = std::get_if<command::NewWork>(&command)) {
                if (search(*work, pending) == SearchEnd::kWorkerEnds) return;
            }
        }
    }

  private:
    enum class SearchEnd { kIdle, kWorkerEnds };

    SearchEnd search(const command::NewWork& work, std::deque<Command>& pending) {
        void* handler = engine_.get();
        if (work.header.size() < kNonceFieldLength || work.header.size() > kMaxHeaderLength ||
            work.target.size() != 32) {
            log().error("Gpu {} refused work {}: header of {} bytes, target of {} bytes",
                        setup_.gpu_index, work.mining_request_id, work.header.size(),
                        work.target.size());
            return SearchEnd::kIdle;
        }
        prepare_data(handler, work.header.data() + kNonceFieldLength,
                     static_cast<std::uint32_t>(work.header.size() - kNonceFieldLength),
                     work.target.data());
        find_nonce_async(handler, start_, end_);
        for (;;) {
            std::uint32_t found = 0;
            std::uint64_t hashes = 0;
            // False marks the end of the range (or an engine failure): the counts are stale
            // and no further record will come, so wait for the next command instead.
            if (!fetch_valid_nonce(handler, results_.data(), kResultCapacity, &found, &hashes)) {
                ::stop(handler);
                return SearchEnd::kIdle;
            }
            setup_.hash_counts.send(hashes);
            if (setup_.commands.try_receive(next_command_)) {
                // The nonces of this fetch belong to work that is being replaced.
                ::stop(handler);
                pending.push_back(std::move(next_command_));
                return SearchEnd::kIdle;
            }
            if (setup_.commands.closed()) {
                // Nobody can collect results or send commands any more.
                ::stop(handler);
                return SearchEnd::kWorkerEnds;
            }
            log().debug("Gpu {} Found {} valid nonce", setup_.gpu_index, found);
            if (found > 0) {
                const auto count = std::min(found, kResultCapacity);
                FoundBlock block{{results_.begin(), results_.begin() + count},
                                 work.mining_request_id};
                if (!setup_.found_blocks.send(std::move(block))) {
                    log().error(" Error sending found block: {}", kReceiverGone);
                }
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    // Destroyed in reverse: the channel ends close before the engine is finalized, so a
    // command sent to an ending worker fails instead of waiting unread.
    EngineHandle engine_;
    GpuWorkerSetup setup_;
    std::uint64_t start_;
    std::uint64_t end_;
    std::vector<std::uint64_t> results_;
    Command next_command_;
};

}  // namespace

void run_gpu_worker(GpuWorkerSetup setup) {
    pthread_setname_np(pthread_self(), "gpu thread");
    void* handler = nullptr;
    const std::int32_t gpu_index = setup.gpu_index;
    if (!create_handler(&handler, &gpu_index)) {
        // Close the channel ends first, so commands sent from now on fail visibly.
        { GpuWorkerSetup ended = std::move(setup); }
        log().error("Gpu {}: Failed to create blake3 handler.", gpu_index);
        return;
    }
    GpuWorker(std::move(setup), handler).run();
}

}  // namespace tazmer::gpumining
