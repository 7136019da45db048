#include "gpumining/gpu_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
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
// Before a failed search is tried again: a GPU that fails at once is not hammered, and
// commands are still taken meanwhile.
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr std::uint32_t kEndMessageCapacity = 512;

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
            } else {
                set_state(GpuState::kPaused);
            }
        }
    }

  private:
    enum class SearchEnd { kIdle, kWorkerEnds };
    enum class Fetching { kCommand, kWorkerEnds, kEnded };

    SearchEnd search(const command::NewWork& work, std::deque<Command>& pending) {
        // A down GPU gets no more work.
        if (is_down()) return SearchEnd::kIdle;
        void* handler = engine_.get();
        if (work.header.size() < kNonceFieldLength || work.header.size() > kMaxHeaderLength ||
            work.target.size() != 32) {
            log().error("Gpu {} refused work {}: header of {} bytes, target of {} bytes",
                        setup_.gpu_index, work.mining_request_id, work.header.size(),
                        work.target.size());
            return SearchEnd::kIdle;
        }
        std::uint64_t from = start_;
        for (;;) {
            set_state(GpuState::kMining);
            prepare_data(handler, work.header.data() + kNonceFieldLength,
                         static_cast<std::uint32_t>(work.header.size() - kNonceFieldLength),
                         work.target.data());
            const std::uint64_t search = find_nonce_async(handler, from, end_);
            std::uint64_t covered = 0;
            const Fetching fetching = fetch_until_end(work, search, pending, covered);
            if (fetching == Fetching::kCommand) return SearchEnd::kIdle;
            if (fetching == Fetching::kWorkerEnds) return SearchEnd::kWorkerEnds;

            // The marker: no further record will come. Ask the engine why.
            std::array<char, kEndMessageCapacity> message{};
            const auto outcome = static_cast<SearchOutcome>(
                search_end_reason(handler, message.data(), kEndMessageCapacity));
            ::stop(handler);
            if (outcome != SearchOutcome::kFailed && outcome != SearchOutcome::kDeviceLost) {
                set_state(GpuState::kPaused);
                return SearchEnd::kIdle;
            }
            if (setup_.health &&
                setup_.health->search_failed(setup_.worker_number, outcome, message.data())) {
                return SearchEnd::kIdle;
            }
            // Resume where the failed search got to: its shares were already sent.
            const bool more = covered < end_ - from;
            log().warn("Gpu {} search failed: {}; {}", setup_.gpu_index, message.data(),
                       more ? "trying again" : "its range is done");
            if (!more) {
                set_state(GpuState::kPaused);
                return SearchEnd::kIdle;
            }
            from += covered;
            switch (wait_for_command(kRetryPause, pending)) {
                case Fetching::kCommand:
                    return SearchEnd::kIdle;
                case Fetching::kWorkerEnds:
                    return SearchEnd::kWorkerEnds;
                case Fetching::kEnded:
                    break;
            }
        }
    }

    // Fetches until the engine's end marker or a command; adds the nonces covered.
    Fetching fetch_until_end(const command::NewWork& work, std::uint64_t search,
                             std::deque<Command>& pending, std::uint64_t& covered) {
        void* handler = engine_.get();
        for (;;) {
            SearchRecord record{};
            // False marks the end of a search (range, failure or engine error); only the
            // end of this one matters.
            if (!fetch_valid_nonce(handler, results_.data(), kResultCapacity, &record)) {
                if (record.search != search && search != 0) continue;
                return Fetching::kEnded;
            }
            const std::uint32_t found = record.nonce_count;
            const std::uint64_t hashes = record.hash_count;
            setup_.hash_counts.send(hashes);
            covered += hashes;
            if (hashes > 0 && setup_.health) setup_.health->searched(setup_.worker_number);
            if (setup_.commands.try_receive(next_command_)) {
                // The nonces of this fetch belong to work that is being replaced.
                ::stop(handler);
                pending.push_back(std::move(next_command_));
                return Fetching::kCommand;
            }
            if (setup_.commands.closed()) {
                // Nobody can collect results or send commands any more.
                ::stop(handler);
                return Fetching::kWorkerEnds;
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

    // Waits up to `pause`, polling for a command; kEnded when none came.
    Fetching wait_for_command(std::chrono::milliseconds pause, std::deque<Command>& pending) {
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
            if (setup_.commands.try_receive(next_command_)) {
                pending.push_back(std::move(next_command_));
                return Fetching::kCommand;
            }
            if (setup_.commands.closed()) return Fetching::kWorkerEnds;
            std::this_thread::sleep_for(kPollInterval);
        }
        return Fetching::kEnded;
    }

    void set_state(GpuState state) {
        if (setup_.health) setup_.health->set_state(setup_.worker_number, state);
    }
    bool is_down() const { return setup_.health && setup_.health->is_down(setup_.worker_number); }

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
        if (setup.health) setup.health->set_state(setup.worker_number, GpuState::kNotStarted);
        // Close the channel ends first, so commands sent from now on fail visibly.
        { GpuWorkerSetup ended = std::move(setup); }
        log().error("Gpu {}: Failed to create blake3 handler.", gpu_index);
        return;
    }
    if (setup.health) setup.health->set_state(setup.worker_number, GpuState::kPaused);
    GpuWorker(std::move(setup), handler).run();
}

}  // namespace tazmer::gpumining
