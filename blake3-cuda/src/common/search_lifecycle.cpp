/*
 * Carries a search from staged job to end marker. stage publishes a SearchJob under the mutex;
 * begin either leaves a pending Assignment for a thread that still takes launches or starts a new
 * thread running run. next_launch hands out slices of the current range, and run ends every thread
 * through end, which records the reason, queues the marker and calls complete last. launch_record
 * and hit_store_capacity turn a launch's store into a record and size that store.
 */
#include "common/search_lifecycle.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

namespace tazmer::engine {
namespace {

// The failure as its end reason and text; only called inside a catch block.
std::pair<tazmer_search_end, std::string> current_failure() {
    // Rethrows the exception being handled so the handlers can sort it; StickyDeviceError must
    // come before std::exception, from which it derives.
    try {
        throw;
    } catch (const StickyDeviceError& error) {
        return {TAZMER_SEARCH_DEVICE_LOST, error.what()};
    } catch (const std::exception& error) {
        return {TAZMER_SEARCH_FAILED, error.what()};
    } catch (...) {
        return {TAZMER_SEARCH_FAILED, "unknown error"};
    }
}

}  // namespace

CompletedJob launch_record(const LaunchSlice& slice, const std::uint64_t* store,
                           std::uint32_t found, std::uint32_t store_capacity) {
    CompletedJob record;
    record.search = slice.search;
    record.hash_count = slice.count;
    record.launches = 1;
    record.store_capacity = store_capacity;
    // Example: found 1500 with capacity 1024 keeps 1024 nonces and reports 476 lost.
    const std::uint32_t stored = std::min(found, store_capacity);
    // Threads that found the store full still bumped the counter.
    record.lost_hits = found - stored;
    record.nonces.reserve(stored);
    // Example: first = 2^64 − 10 and count 10; a wrapped nonce 5 gives 5 − first = 15, which is
    // not below 10, so it is dropped.
    for (std::uint32_t i = 0; i < stored; ++i) {
        // Unsigned distance: a nonce that wrapped past 2^64 lands far outside the slice.
        if (store[i] - slice.first < slice.count) record.nonces.push_back(store[i]);
    }
    return record;
}

std::uint32_t hit_store_capacity(std::uint64_t coverage,
                                 const std::array<std::uint8_t, kTargetBytes>& target) {
    // The target's first 64 bits bound the chance of a hit from above.
    std::uint64_t head = 0;
    for (int i = 0; i < 8; ++i) head = (head << 8) | target[static_cast<std::size_t>(i)];
    const long double chance = (static_cast<long double>(head) + 1.0L) / 18446744073709551616.0L;
    // Example: head 2^48 − 1 gives chance 2^-16; coverage 2^26 then expects 1024 hits, so wanted
    // is 4·1024 + 1024 = 5120.
    const long double wanted = 4.0L * chance * static_cast<long double>(coverage) + kMinHitStore;
    // Capped before the cast, so a huge wanted never overflows uint32_t; below the cap, ceil
    // rounds up.
    if (wanted >= static_cast<long double>(kMaxHitStore)) return kMaxHitStore;
    return static_cast<std::uint32_t>(std::ceil(wanted));
}

SearchLifecycle::SearchLifecycle(std::string device_label)
    : device_label(std::move(device_label)) {}

SearchLifecycle::~SearchLifecycle() {
    // stop may throw, and a destructor must not.
    try {
        state_machine.stop();
    } catch (...) {
    }
}

void SearchLifecycle::stage(const std::uint8_t* data, std::uint32_t data_len,
                            const std::uint8_t* target) {
    std::lock_guard lock(mutex);
    // Whatever happens below, no later search runs the previous job.
    staged.reset();
    // The reason is kept so that a later begin without a job can say why none is staged.
    const auto refuse = [this](std::string reason) {
        staging_error = reason;
        throw std::invalid_argument(std::move(reason));
    };
    if (data_len > kMaxTailBytes) {
        refuse("header tail of " + std::to_string(data_len) + " bytes exceeds the " +
               std::to_string(kMaxTailBytes) + " bytes the kernel hashes");
    }
    if (data == nullptr && data_len > 0) refuse("no header tail bytes given");
    if (target == nullptr) refuse("no target given");
    auto job = std::make_shared<SearchJob>();
    // Only tail_len bytes are copied; the rest of chunk stays zero from its value-initialised
    // array.
    if (data_len > 0) std::memcpy(job->chunk.data(), data, data_len);
    job->tail_len = data_len;
    std::memcpy(job->target.data(), target, kTargetBytes);
    staged = std::move(job);
}

std::uint64_t SearchLifecycle::begin(std::uint64_t start_nonce, std::uint64_t end_nonce,
                                     std::function<void()> launch_loop) {
    std::unique_lock lock(mutex);
    if (!staged) {
        const std::string reason = "no job to search: " + staging_error;
        // Released before stop, which waits for the search thread, and that thread takes this
        // mutex in next_launch and run.
        lock.unlock();
        // The search it replaces ends here, with its queued launches collected.
        state_machine.stop();
        // This start pairs with the complete() in end, so the failed search gets its own marker,
        // under number 0.
        state_machine.start();
        end(0, TAZMER_SEARCH_FAILED, reason);
        throw std::runtime_error(reason);
    }
    // The running thread picks the pending assignment up at its next next_launch call; no new
    // thread starts.
    if (accepting && running()) {
        pending = Assignment{++last_search, staged, start_nonce, end_nonce, false};
        return last_search;
    }
    lock.unlock();
    // A thread that no longer takes launches is collecting its last ones.
    state_machine.start();
    lock.lock();
    const std::uint64_t search = ++last_search;
    // An empty or inverted range starts done, so the first next_launch returns nothing and the
    // search ends at its range end.
    current = Assignment{search, staged, start_nonce, end_nonce, start_nonce >= end_nonce};
    pending.reset();
    accepting = true;
    end_reason = TAZMER_SEARCH_NOT_ENDED;
    end_message.clear();
    lock.unlock();
    try {
        std::thread([this, loop = std::move(launch_loop)] { run(loop); }).detach();
    } catch (...) {
        {
            std::lock_guard relock(mutex);
            // Cleared so that the next begin starts a new thread instead of leaving a pending
            // assignment no thread will take.
            accepting = false;
        }
        auto [reason, message] = current_failure();
        end(search, reason, std::move(message));
        throw;
    }
    return search;
}

std::optional<LaunchSlice> SearchLifecycle::next_launch(std::uint64_t coverage) {
    if (coverage == 0) throw std::logic_error("a launch of no nonces never advances");
    std::lock_guard lock(mutex);
    // Once stop is asked for, accepting drops, so a later begin waits for this thread to complete
    // and starts a new one.
    if (!running()) {
        accepting = false;
        return std::nullopt;
    }
    // The switch happens at a launch boundary: slices already handed out keep the old job and
    // search number.
    if (pending) {
        current = std::move(*pending);
        pending.reset();
    }
    if (current.done || current.next >= current.end) {
        accepting = false;
        return std::nullopt;
    }
    // count is clipped to the range, but next still moves by the full coverage: next 90, end 100,
    // coverage 32 gives count 10 and next 122, so the following call ends.
    LaunchSlice slice{current.search, current.job, current.next,
                      std::min(coverage, current.end - current.next)};
    if (!advance_nonce(current.next, coverage)) current.done = true;
    return slice;
}

void SearchLifecycle::stop() {
    state_machine.stop();
}

void SearchLifecycle::run(const std::function<void()>& launch_loop) noexcept {
    tazmer_search_end reason = TAZMER_SEARCH_RANGE_END;
    std::string message;
    try {
        launch_loop();
        // A loop that returned after a stop request counts as stopped, not as having reached its
        // range end.
        if (!running()) reason = TAZMER_SEARCH_STOPPED;
    } catch (...) {
        std::tie(reason, message) = current_failure();
        LOG(ERROR) << "Search on " << device_label << " failed. Error:" << message;
    }
    std::uint64_t search = 0;
    {
        std::lock_guard lock(mutex);
        accepting = false;
        // A search that replaced the running one but got no launch ends with it.
        search = pending ? pending->search : current.search;
        pending.reset();
    }
    end(search, reason, std::move(message));
}

void SearchLifecycle::end(std::uint64_t search, tazmer_search_end reason,
                          std::string message) noexcept {
    {
        std::lock_guard lock(mutex);
        end_reason = reason;
        end_message = std::move(message);
    }
    try {
        CompletedJob marker;
        marker.finished = true;
        marker.search = search;
        // A failed push is only logged: complete() must still run so that stop can return.
        results.push(std::move(marker));
    } catch (...) {
        LOG(ERROR) << "Search on " << device_label << " could not report its end";
    }
    // Last touch of this object: the caller may destroy it as soon as stop returns.
    state_machine.complete();
}

tazmer_search_end SearchLifecycle::last_end(std::string* message) const {
    std::lock_guard lock(mutex);
    if (message != nullptr) *message = end_message;
    return end_reason;
}

}  // namespace tazmer::engine
