#pragma once
// A scriptable engine behind the engine interface: records every call and hands
// each fetch the batch a test queued for that GPU, blocking until one is queued. Searches
// are numbered per engine as the contract says; stop() queues the running search's end
// marker behind what is queued, and a replaced search gets none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blake3/blake3.h"

namespace tazmer::testing {

struct FakeBatch {
    bool ok = true;  // false: the end-of-search marker
    std::vector<std::uint64_t> nonces;
    std::uint64_t hash_count = 0;
    // For the marker: what search_end_reason tells afterwards.
    tazmer_search_end end_reason = TAZMER_SEARCH_RANGE_END;
    std::string end_message{};
    std::uint64_t search = 0;  // 0: the engine's newest search
    std::uint32_t launches = 1;
    std::uint32_t lost_hits = 0;
    std::uint32_t store_capacity = 1024;
    std::uint64_t launch_time_us = 40'000;
};

enum class Call { kCreate, kPrepare, kFind, kFetch, kStop, kFinalize, kEndReason };

struct EngineCall {
    Call kind;
    std::int32_t gpu;
    std::vector<std::uint8_t> data;    // kPrepare: the header tail
    std::vector<std::uint8_t> target;  // kPrepare
    std::uint64_t start = 0;           // kFind
    std::uint64_t end = 0;             // kFind
};

namespace fake_engine {

// Starts a fresh script: `gpu_count` GPUs, or a failing query. Every worker of the
// previous test must have ended.
void reset(std::int32_t gpu_count, bool query_succeeds = true);
void fail_create_for(std::int32_t gpu);
// Queued for the next fetch of that GPU's engine.
void push_batch(std::int32_t gpu, FakeBatch batch);
// Queued together, so the worker cannot act between them.
void push_batches(std::int32_t gpu, std::vector<FakeBatch> batches);
// From now on every fetch returns at once (when none is queued, a record of one launch
// with neither hits nor hashes), so workers get to see their commands; until the next
// reset.
void release_fetches();
// From now on every search of that GPU's engine ends with a failure: its first fetch
// returns the marker and search_end_reason tells `reason` (TAZMER_SEARCH_FAILED or
// TAZMER_SEARCH_DEVICE_LOST) with `message`.
void fail_searches_of(std::int32_t gpu, tazmer_search_end reason, std::string message);
// Once that GPU's fetches have taken `after_batches` more queued batches, its launches
// never finish: its fetch and stop block, whatever is queued, until end_hangs() (a hung
// kernel).
void hang(std::int32_t gpu, std::size_t after_batches = 0);
void end_hangs();

std::vector<EngineCall> calls();
std::vector<EngineCall> calls(Call kind, std::int32_t gpu);
// Waits (bounded) until `count` calls of that kind have been made for that GPU.
bool wait_for(Call kind, std::int32_t gpu, std::size_t count,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits (bounded) until the worker of that GPU blocks in its next fetch after `count`.
inline bool wait_for_fetch(std::int32_t gpu, std::size_t count) {
    return wait_for(Call::kFetch, gpu, count);
}
// Engines created and not yet finalized.
std::size_t live_engines();
bool wait_for_no_engines(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace fake_engine
}  // namespace tazmer::testing
