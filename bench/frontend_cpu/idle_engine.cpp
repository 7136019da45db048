// An engine behind the engine interface that hashes nothing: each "launch" is a
// 10 ms sleep reporting a fixed nonce count, and every hundredth one reports a nonce, so
// the front end runs its whole path (hash counts, found batches, shares) at GPU-like pace.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "blake3/blake3.h"
#include "common/interface_boundary.hpp"

namespace {

constexpr auto kLaunchTime = std::chrono::milliseconds(10);
constexpr std::uint64_t kNoncesPerLaunch = 1u << 24;
constexpr std::uint64_t kLaunchesPerNonce = 100;

struct IdleEngine {
    std::uint64_t search = 0;
    std::uint64_t next_nonce = 0;
    std::uint64_t end_nonce = 0;
    std::uint64_t launches = 0;
    bool ended = true;  // the search's marker was fetched
    bool stopping = false;
};

}  // namespace

extern "C" {

bool query_available_gpu(std::int32_t* gpu_indexes, std::int32_t* gpu_count,
                         std::int32_t max_count) {
    *gpu_count = 1;
    if (max_count > 0) gpu_indexes[0] = 0;
    return true;
}

bool create_handler(void** handler, const std::int32_t*) {
    *handler = new IdleEngine();
    return true;
}

void prepare_data(void*, const std::uint8_t*, std::uint32_t, const std::uint8_t*) {}

// The front end calls these from its worker thread alone.
std::uint64_t find_nonce_async(void* handler, std::uint64_t start_nonce, std::uint64_t end_nonce) {
    auto* engine = static_cast<IdleEngine*>(handler);
    engine->next_nonce = start_nonce;
    engine->end_nonce = end_nonce;
    engine->ended = false;
    engine->stopping = false;
    return ++engine->search;
}

bool fetch_valid_nonce(void* handler, std::uint64_t* nonces, std::uint32_t capacity,
                       SearchRecord* record) {
    auto* engine = static_cast<IdleEngine*>(handler);
    *record = SearchRecord{engine->search, 0, 0, 0, 1024, 0, 10'000};
    if (engine->stopping || engine->next_nonce >= engine->end_nonce) {
        engine->ended = true;
        return false;
    }
    std::this_thread::sleep_for(kLaunchTime);
    if (++engine->launches % kLaunchesPerNonce == 0 && capacity > 0) {
        nonces[0] = engine->next_nonce;
        record->nonce_count = 1;
    }
    record->hash_count = kNoncesPerLaunch;
    record->launches = 1;
    engine->next_nonce += kNoncesPerLaunch;
    return true;
}

// Its launches are instant to end: the marker follows at the next fetch.
void stop(void* handler) {
    auto* engine = static_cast<IdleEngine*>(handler);
    if (!engine->ended) engine->stopping = true;
}

void finalize_handler(void* handler) {
    delete static_cast<IdleEngine*>(handler);
}

bool describe_gpu(std::int32_t gpu_index, char* name, char* architecture, char* code_path,
                  std::uint32_t text_capacity, std::uint64_t* memory_bytes) {
    tazmer::engine::write_gpu_description(
        {"Idle engine " + std::to_string(gpu_index), "none", "stand-in", 0}, name, architecture,
        code_path, text_capacity, memory_bytes);
    return true;
}

// Its GPUs sit in no slot.
bool gpu_pci_address(std::int32_t, char*, std::uint32_t) {
    return false;
}

// Its searches end only when stopped (the range is never searched through).
std::int32_t search_end_reason(void* handler, char* message, std::uint32_t capacity) {
    tazmer::engine::copy_text("", message, capacity);
    return static_cast<IdleEngine*>(handler)->ended ? TAZMER_SEARCH_STOPPED
                                                    : TAZMER_SEARCH_NOT_ENDED;
}

}  // extern "C"
