/*
 * Implements the engine's C interface over one process-wide script that tests fill through the
 * fake_engine functions. Every engine call is appended to a shared list, and each append wakes
 * waiters on a single condition variable. fetch_valid_nonce sleeps on that variable until the
 * GPU's queue, a release or a scripted failure lets it return, and a hang holds both fetch and
 * stop. find_nonce_async numbers searches per handler, stop() appends an end marker for the newest
 * running search, and live counts handlers from create_handler to finalize_handler. One mutex
 * guards State and is held wherever a handler's search number or running flag changes.
 */
#include "fake_engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "blake3/blake3.h"
#include "common/interface_boundary.hpp"

namespace tazmer::testing::fake_engine {
namespace {

// Per-engine state behind the opaque handle; gpu is set by create_handler and never changes.
struct Handler {
    std::int32_t gpu;
    // What search_end_reason reports, written by the fetch that returns a failing batch; it stays
    // TAZMER_SEARCH_NOT_ENDED until such a fetch.
    tazmer_search_end end_reason = TAZMER_SEARCH_NOT_ENDED;
    std::string end_message{};
    // Count of searches started on this handler; the first find_nonce_async returns 1, so 0 never
    // names a search.
    std::uint64_t last_search = 0;
    bool running = false;  // a search whose marker has not been fetched
};

// A standing failure for one GPU: while set, every fetch returns a marker with this reason, and
// the GPU's queue is left untouched.
struct FailingSearches {
    tazmer_search_end reason;
    std::string message;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::int32_t gpu_count = 1;
    bool query_succeeds = true;
    // GPUs whose create_handler returns false without counting a live engine.
    std::set<std::int32_t> failing_creates;
    // GPU -> batches it still delivers before its launches hang.
    std::map<std::int32_t, std::size_t> hang_after;
    std::map<std::int32_t, FailingSearches> failing_searches;
    // FIFO per GPU, consumed front first by fetch_valid_nonce; stop() appends its marker at the
    // back, so queued batches come out before it.
    std::map<std::int32_t, std::deque<FakeBatch>> batches;
    std::vector<EngineCall> calls;
    // Handlers created and not yet finalized; reset() leaves it alone, so engines from an earlier
    // test still count until they are finalized.
    std::size_t live = 0;
    // Once set, a fetch with an empty queue returns an empty one-launch record instead of waiting.
    bool releasing = false;
};

// Function-local static, so all tests and threads share one script that is built on first use.
State& state() {
    static State s;
    return s;
}

// True only when the GPU has an entry and its countdown has reached 0; a GPU with no entry never
// hangs.
bool hung(const State& s, std::int32_t gpu) {
    const auto hang = s.hang_after.find(gpu);
    return hang != s.hang_after.end() && hang->second == 0;
}

// Takes the lock itself, so callers must not already hold it; finalize_handler appends directly
// for that reason.
void record(EngineCall call) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back(std::move(call));
    s.changed.notify_all();
}

}  // namespace

void reset(std::int32_t gpu_count, bool query_succeeds) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.gpu_count = gpu_count;
    s.query_succeeds = query_succeeds;
    s.failing_creates.clear();
    s.hang_after.clear();
    s.failing_searches.clear();
    s.batches.clear();
    s.calls.clear();
    s.releasing = false;
}

void release_fetches() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.releasing = true;
    s.changed.notify_all();
}

// The notify wakes a fetch that is already blocked, so it returns the failure without waiting for
// a batch.
void fail_searches_of(std::int32_t gpu, tazmer_search_end reason, std::string message) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failing_searches[gpu] = FailingSearches{reason, std::move(message)};
    s.changed.notify_all();
}

// No notify is needed: this can only make waits longer, and fetch_valid_nonce decrements the count
// as it takes batches.
void hang(std::int32_t gpu, std::size_t after_batches) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.hang_after[gpu] = after_batches;
}

// Wakes every fetch and stop that was held by a hang.
void end_hangs() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.hang_after.clear();
    s.changed.notify_all();
}

void fail_create_for(std::int32_t gpu) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failing_creates.insert(gpu);
}

void push_batch(std::int32_t gpu, FakeBatch batch) {
    push_batches(gpu, {std::move(batch)});
}

void push_batches(std::int32_t gpu, std::vector<FakeBatch> batches) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& batch : batches) s.batches[gpu].push_back(std::move(batch));
    s.changed.notify_all();
}

// Returns a copy made under the lock, so callers can read it while workers keep appending.
std::vector<EngineCall> calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

std::vector<EngineCall> calls(Call kind, std::int32_t gpu) {
    std::vector<EngineCall> all = calls();
    std::erase_if(all, [&](const EngineCall& c) { return c.kind != kind || c.gpu != gpu; });
    return all;
}

// The predicate counts under the lock each time the condition variable is notified; the result is
// false only if the timeout passes with fewer than count matching calls.
bool wait_for(Call kind, std::int32_t gpu, std::size_t count, std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   s.calls.begin(), s.calls.end(),
                   [&](const EngineCall& c) { return c.kind == kind && c.gpu == gpu; })) >= count;
    });
}

bool wait_for_no_engines(std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] { return s.live == 0; });
}

std::size_t live_engines() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.live;
}

}  // namespace tazmer::testing::fake_engine

using tazmer::testing::Call;
using tazmer::testing::EngineCall;
using tazmer::testing::FakeBatch;
namespace fake = tazmer::testing::fake_engine;

extern "C" {

// gpu_count gets the full count while only min(count, max_count) indexes are written; for example,
// 150 GPUs with max_count 100 fill indexes 0..99 and report 150.
bool query_available_gpu(std::int32_t* gpu_indexes, std::int32_t* gpu_count,
                         std::int32_t max_count) {
    auto& s = fake::state();
    std::lock_guard lock(s.mutex);
    if (!s.query_succeeds) return false;
    *gpu_count = s.gpu_count;
    for (std::int32_t i = 0; i < std::min(s.gpu_count, max_count); ++i) gpu_indexes[i] = i;
    return true;
}

// The lock is released before record(), which takes the same non-recursive mutex.
bool create_handler(void** handler, const std::int32_t* gpu_index) {
    auto& s = fake::state();
    {
        std::lock_guard lock(s.mutex);
        if (s.failing_creates.count(*gpu_index) != 0) return false;
        ++s.live;
    }
    *handler = new fake::Handler{*gpu_index};
    fake::record({Call::kCreate, *gpu_index, {}, {}});
    return true;
}

void prepare_data(void* handler, const std::uint8_t* data, std::uint32_t data_len,
                  const std::uint8_t* target) {
    // The target pointer is read as 32 bytes, whatever data_len is.
    fake::record({Call::kPrepare, static_cast<fake::Handler*>(handler)->gpu,
                  std::vector<std::uint8_t>(data, data + data_len),
                  std::vector<std::uint8_t>(target, target + 32)});
}

// Marking the search as running lets stop() know there is a search whose end marker is still owed.
std::uint64_t find_nonce_async(void* handler, std::uint64_t start_nonce, std::uint64_t end_nonce) {
    auto* h = static_cast<fake::Handler*>(handler);
    std::uint64_t search = 0;
    {
        std::lock_guard lock(fake::state().mutex);
        search = ++h->last_search;
        h->running = true;
    }
    fake::record({Call::kFind, h->gpu, {}, {}, start_nonce, end_nonce});
    return search;
}

bool fetch_valid_nonce(void* handler, std::uint64_t* nonces, std::uint32_t capacity,
                       SearchRecord* record) {
    auto* h = static_cast<fake::Handler*>(handler);
    const std::int32_t gpu = h->gpu;
    // Recorded before waiting, so wait_for_fetch returns once the worker has entered this call,
    // even while it stays blocked.
    fake::record({Call::kFetch, gpu, {}, {}});
    auto& s = fake::state();
    std::unique_lock lock(s.mutex);
    // A hung GPU waits whatever is queued, released or failing; only end_hangs() or a new batch
    // after the hang ends lets it go on.
    s.changed.wait(lock, [&] {
        if (hung(s, gpu)) return false;
        return !s.batches[gpu].empty() || s.releasing || s.failing_searches.count(gpu) != 0;
    });
    // Released with nothing queued: a launch that found nothing in no nonces.
    FakeBatch batch{true, {}, 0};
    // A standing failure takes precedence over queued batches and does not consume them.
    if (const auto failing = s.failing_searches.find(gpu); failing != s.failing_searches.end()) {
        batch = FakeBatch{false, {}, 0, failing->second.reason, failing->second.message};
    } else if (!s.batches[gpu].empty()) {
        batch = std::move(s.batches[gpu].front());
        s.batches[gpu].pop_front();
        // Each batch taken counts down the hang; for example, hang(gpu, 2) lets two more batches
        // through, and then hung() holds the third fetch.
        if (const auto hang = s.hang_after.find(gpu); hang != s.hang_after.end()) --hang->second;
    }
    // A batch tagged with an older number reports that search, which is how tests feed a replaced
    // search's late launches.
    const std::uint64_t search = batch.search != 0 ? batch.search : h->last_search;
    *record =
        SearchRecord{search,         batch.hash_count,    0, batch.lost_hits, batch.store_capacity,
                     batch.launches, batch.launch_time_us};
    if (!batch.ok) {
        record->hash_count = 0;
        record->launches = 0;
        h->end_reason = batch.end_reason;
        h->end_message = batch.end_message;
        // Only the newest search's marker clears running; an older search's marker leaves the
        // current one running, so stop() will still queue its marker.
        if (search == h->last_search) h->running = false;
        return false;
    }
    // Nonces beyond the caller's capacity are not copied; nonce_count reports only the copied
    // ones.
    const auto count = std::min<std::size_t>(batch.nonces.size(), capacity);
    std::copy_n(batch.nonces.begin(), count, nonces);
    record->nonce_count = static_cast<std::uint32_t>(count);
    return true;
}

bool describe_gpu(std::int32_t gpu_index, char* name, char* architecture, char* code_path,
                  std::uint32_t text_capacity, std::uint64_t* memory_bytes) {
    // The description is fixed apart from the index, with 1 GiB (1 << 30 bytes) of memory.
    tazmer::engine::write_gpu_description(
        {"Fake GPU " + std::to_string(gpu_index), "fake", "stand-in", std::uint64_t{1} << 30}, name,
        architecture, code_path, text_capacity, memory_bytes);
    return true;
}

std::int32_t search_end_reason(void* handler, char* message, std::uint32_t capacity) {
    auto* h = static_cast<fake::Handler*>(handler);
    fake::record({Call::kEndReason, h->gpu, {}, {}});
    tazmer::engine::copy_text(h->end_message, message, capacity);
    // Returns the reason stored by the last failing fetch, or TAZMER_SEARCH_NOT_ENDED if no fetch
    // has failed.
    return h->end_reason;
}

void stop(void* handler) {
    auto* h = static_cast<fake::Handler*>(handler);
    fake::record({Call::kStop, h->gpu, {}, {}});
    auto& s = fake::state();
    std::unique_lock lock(s.mutex);
    // A hung launch never lets the search thread complete.
    s.changed.wait(lock, [&] { return !hung(s, h->gpu); });
    // With no running search (never started, or already ended by its own marker), no marker is
    // queued, so the worker does not wait on a second one.
    if (!h->running) return;
    // Tagged with the newest search number and queued behind pending batches, so the worker
    // collects those first and then sees TAZMER_SEARCH_STOPPED.
    FakeBatch marker{false, {}, 0, TAZMER_SEARCH_STOPPED, {}, h->last_search};
    s.batches[h->gpu].push_back(std::move(marker));
    h->running = false;
    s.changed.notify_all();
}

void finalize_handler(void* handler) {
    // A null handle is ignored, and live is left unchanged.
    if (handler == nullptr) return;
    auto* h = static_cast<fake::Handler*>(handler);
    auto& s = fake::state();
    std::lock_guard lock(s.mutex);
    // The call is appended directly because the lock is already held and record() would take it
    // again.
    --s.live;
    s.calls.push_back({Call::kFinalize, h->gpu, {}, {}});
    s.changed.notify_all();
    delete h;
}

// Every GPU of the script sits in a slot of the stand-in's form, 0000:XX:00.0.
bool gpu_pci_address(std::int32_t gpu_index, char* address, std::uint32_t capacity) {
    {
        auto& s = fake::state();
        std::lock_guard lock(s.mutex);
        // Indexes outside the scripted GPU count get no address.
        if (gpu_index < 0 || gpu_index >= s.gpu_count) return false;
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string text = "0000:00:00.0";
    // The index's low byte goes into the bus field as two hex digits; for example, index 26 gives
    // 0000:1a:00.0.
    text[5] = kHex[(gpu_index >> 4) & 0xF];
    text[6] = kHex[gpu_index & 0xF];
    // The text is 12 characters, so a capacity of 12 or less is refused rather than truncated.
    if (text.size() >= capacity) return false;
    tazmer::engine::copy_text(text, address, capacity);
    return true;
}

}  // extern "C"
