#include "gpumining/gpu_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "gpumining/engine.hpp"
#include "logging/logging.hpp"

namespace tazmer::gpumining {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kGpuMiningTarget);
    return logger;
}

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kResultCapacity = 1u << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Before a failed search is tried again: a GPU that fails at once is not hammered, and
// commands are still taken meanwhile.
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kLostHitsLinePeriod = std::chrono::seconds(60);
// Searches whose records may still come: a replaced search reports no end, and far fewer
// jobs than this replace one another while its queued launches finish.
constexpr std::size_t kSearchHistory = 64;
// Written into a record before a fetch: a failed fetch leaves it there.
constexpr std::uint64_t kNoRecord = std::numeric_limits<std::uint64_t>::max();

class GpuWorker {
  public:
    GpuWorker(GpuWorkerSetup setup, std::unique_ptr<Engine> engine)
        : engine_(std::move(engine)),
          setup_(std::move(setup)),
          start_(setup_.worker_number * setup_.range_size),
          end_(start_ + setup_.range_size),
          results_(kResultCapacity, 0) {}

    void run() {
        for (;;) {
            if (searching_) {
                collect_one();
                // Taken down from outside (its results, the stall watchdog): no more searching.
                if (searching_ && is_down()) end_search(true);
            }
            Command command;
            switch (take_command(!searching_ && !retry_at_, command)) {
                case Taken::kClosed:
                    // Nobody can collect results or send commands any more.
                    end_search(false);
                    return;
                case Taken::kCommand:
                    if (!obey(command)) return;
                    continue;
                case Taken::kNone:
                    break;
            }
            if (retry_at_ && Clock::now() >= *retry_at_) {
                retry_at_.reset();
                start_search(from_ + covered_);
                continue;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

  private:
    enum class Taken { kNone, kCommand, kClosed };

    // Of the commands already sent only the last still matters (each replaces the search
    // of the one before), unless one of them ends the worker. Taking them one by one would
    // cost a job switch each and fall behind a pool that sends work faster than that.
    Taken take_command(bool wait, Command& out) {
        bool any = false;
        bool stop = false;
        if (wait) {
            if (!setup_.commands.receive(next_command_)) return Taken::kClosed;
            any = true;
            stop = std::holds_alternative<command::Stop>(next_command_);
            out = std::move(next_command_);
        }
        while (setup_.commands.try_receive(next_command_)) {
            any = true;
            if (stop) continue;
            stop = std::holds_alternative<command::Stop>(next_command_);
            out = std::move(next_command_);
        }
        if (any) return Taken::kCommand;
        return setup_.commands.closed() ? Taken::kClosed : Taken::kNone;
    }

    // False when the worker ends.
    bool obey(Command& command) {
        retry_at_.reset();
        if (std::holds_alternative<command::Stop>(command)) {
            end_search(true);
            return false;
        }
        if (auto* work = std::get_if<command::NewWork>(&command)) {
            // The same job again (a GPU that cooled down takes it back): go on where the
            // search stopped, so no share is found twice.
            const bool same_job = !searching_ && has_work_ && work->job_number == work_.job_number;
            const std::uint64_t from = same_job ? from_ + covered_ : start_;
            work_ = std::move(*work);
            has_work_ = true;
            start_search(from);
            return true;
        }
        end_search(true);
        set_state(GpuState::kPaused);
        return true;
    }

    // Stages the work and starts searching it from `from`; a running search is replaced
    // without waiting for its launches, which are still collected.
    void start_search(std::uint64_t from) {
        // A down GPU gets no more work.
        if (is_down()) return;
        if (work_.header.size() < kNonceFieldLength || work_.header.size() > kMaxHeaderLength ||
            work_.target.size() != 32) {
            log().error("Gpu {} refused work {}: header of {} bytes, target of {} bytes",
                        setup_.gpu_index, work_.job_number, work_.header.size(),
                        work_.target.size());
            end_search(true);
            set_state(GpuState::kPaused);
            return;
        }
        set_state(GpuState::kMining);
        engine_->stage(std::span<const std::uint8_t>(work_.header).subspan(kNonceFieldLength),
                       work_.target.data());
        // 0: it could not start, and its marker (search 0) follows.
        current_ = engine_->begin_search(from, end_);
        from_ = from;
        covered_ = 0;
        searching_ = true;
        if (current_ != 0) {
            searches_[current_] = work_.job_number;
            if (searches_.size() > kSearchHistory) searches_.erase(searches_.begin());
        }
    }

    // Takes one record: hits and hashes, or the end of a search.
    void collect_one() {
        SearchRecord record{};
        record.search = kNoRecord;
        if (engine_->fetch(results_, record)) {
            take_record(record, true);
            return;
        }
        // A replaced search reports no end; any other's end is not this search's.
        if (record.search != kNoRecord && record.search != current_) return;
        searching_ = false;
        searches_.clear();
        search_ended();
    }

    // Ends the running search and collects its launches up to its end marker; `deliver`:
    // their hits still go up.
    void end_search(bool deliver) {
        if (!searching_) return;
        engine_->stop();
        for (;;) {
            SearchRecord record{};
            record.search = kNoRecord;
            if (engine_->fetch(results_, record)) {
                take_record(record, deliver);
                continue;
            }
            if (record.search == kNoRecord || record.search == current_) break;
        }
        searching_ = false;
        searches_.clear();
    }

    void take_record(const SearchRecord& record, bool deliver) {
        if (record.launches > 0 || record.hash_count > 0) {
            if (setup_.health) {
                setup_.health->launch_finished(setup_.worker_number, Clock::now(),
                                               std::chrono::microseconds(record.launch_time_us));
            }
        }
        if (record.hash_count > 0) {
            setup_.hash_counts.send(record.hash_count);
            if (setup_.health) setup_.health->searched(setup_.worker_number);
        }
        if (record.search == current_) covered_ += record.hash_count;
        if (record.lost_hits > 0) report_lost_hits(record.lost_hits, record.store_capacity);

        const std::uint32_t found = std::min(record.nonce_count, kResultCapacity);
        log().debug("Gpu {} Found {} valid nonce", setup_.gpu_index, found);
        if (found == 0 || !deliver) return;
        const auto job = searches_.find(record.search);
        if (job == searches_.end()) {
            log().error("Gpu {}: dropped {} nonces of search {}, whose job is no longer known",
                        setup_.gpu_index, found, record.search);
            return;
        }
        FoundBlock block{{results_.begin(), results_.begin() + found}, job->second};
        // Once the front end is gone, what a search still collects has nowhere to go.
        if (!setup_.found_blocks.send(std::move(block)) && !setup_.commands.closed()) {
            log().error(" Error sending found block: {}", kReceiverGone);
        }
    }

    // The current search's end marker came: ask the engine why it ended.
    void search_ended() {
        std::string message;
        const tazmer_search_end outcome = engine_->end_reason(message);
        if (outcome != TAZMER_SEARCH_FAILED && outcome != TAZMER_SEARCH_DEVICE_LOST) {
            set_state(GpuState::kPaused);
            return;
        }
        if (setup_.health && setup_.health->search_failed(setup_.worker_number, outcome, message)) {
            return;
        }
        // Resume where the failed search got to: its shares were already sent.
        const bool more = covered_ < end_ - from_;
        log().warn("Gpu {} search failed: {}; {}", setup_.gpu_index, message,
                   more ? "trying again" : "its range is done");
        if (!more) {
            set_state(GpuState::kPaused);
            return;
        }
        retry_at_ = Clock::now() + kRetryPause;
    }

    // At most one line a minute; it counts every hit lost since the one before.
    void report_lost_hits(std::uint32_t lost, std::uint32_t store_capacity) {
        if (setup_.health) setup_.health->hits_lost(setup_.worker_number, lost);
        lost_since_line_ += lost;
        const auto now = Clock::now();
        if (last_lost_line_ && now - *last_lost_line_ < kLostHitsLinePeriod) return;
        log().warn("GPU {} [{}]: {} hits lost: the result store holds {} per launch",
                   setup_.gpu_index, setup_.gpu_name, lost_since_line_, store_capacity);
        last_lost_line_ = now;
        lost_since_line_ = 0;
    }

    void set_state(GpuState state) {
        if (setup_.health) setup_.health->set_state(setup_.worker_number, state);
    }
    bool is_down() const { return setup_.health && setup_.health->is_down(setup_.worker_number); }

    // Destroyed in reverse: the channel ends close before the engine is finalized, so a
    // command sent to an ending worker fails instead of waiting unread.
    std::unique_ptr<Engine> engine_;
    GpuWorkerSetup setup_;
    const std::uint64_t start_;
    const std::uint64_t end_;
    std::vector<std::uint64_t> results_;
    Command next_command_;

    command::NewWork work_;  // the work of the newest search
    bool has_work_ = false;
    bool searching_ = false;     // a search runs whose end marker has not been fetched
    std::uint64_t current_ = 0;  // its number
    std::uint64_t from_ = 0;     // where it started
    std::uint64_t covered_ = 0;  // nonces it searched so far
    std::optional<Clock::time_point> retry_at_;  // a failed search is tried again then
    // Search number -> the job number of the work it searched.
    std::map<std::uint64_t, std::uint32_t> searches_;
    std::uint64_t lost_since_line_ = 0;
    std::optional<Clock::time_point> last_lost_line_;
};

}  // namespace

void run_gpu_worker(GpuWorkerSetup setup) {
    pthread_setname_np(pthread_self(), "gpu thread");
    const std::int32_t gpu_index = setup.gpu_index;
    std::unique_ptr<Engine> engine = Engine::open(gpu_index);
    if (!engine) {
        if (setup.health) setup.health->set_state(setup.worker_number, GpuState::kNotStarted);
        // Close the channel ends first, so commands sent from now on fail visibly.
        { GpuWorkerSetup ended = std::move(setup); }
        log().error("Gpu {}: Failed to create blake3 handler.", gpu_index);
        return;
    }
    if (setup.health) setup.health->set_state(setup.worker_number, GpuState::kPaused);
    GpuWorker(std::move(setup), std::move(engine)).run();
}

}  // namespace tazmer::gpumining
