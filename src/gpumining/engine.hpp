#pragma once
// The front end's one way to the engine behind the flat interface (blake3/blake3.h): the
// GPU query and descriptions, and Engine, one GPU's handler with its searches. Both
// programs' engines export the same functions, so this serves either.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blake3/blake3.h"
#include "gpumining/result.hpp"

namespace tazmer::gpumining {

// The engine's GPU indexes in its order (at most 100); empty when it has none.
Result<std::vector<std::int32_t>> query_engine_gpus();

struct GpuDescription {
    std::string name;
    std::string architecture;  // "8.6", "gfx1030"
    std::string code_path;     // "built-in object", "PTX", "source build", "stand-in"
    std::uint64_t memory_bytes = 0;
    std::string pci_address;  // "0000:03:00.0"; empty when the platform does not report it
};

// What the engine tells of one GPU; empty when it cannot describe it.
std::optional<GpuDescription> describe_engine_gpu(std::int32_t gpu_index);

// One GPU's engine handler, finalized on every way out. Calls come from one thread.
class Engine {
  public:
    // Null when the engine cannot open that GPU.
    static std::unique_ptr<Engine> open(std::int32_t gpu_index);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Stages a job (the header after its nonce field, and the target) for the next search;
    // allowed while a search runs.
    void stage(std::span<const std::uint8_t> header_tail, const std::uint8_t* target);
    // Searches [from, end) with the staged job, replacing any running search without
    // waiting for it. Its number; 0 when it could not start (its end marker follows).
    std::uint64_t begin_search(std::uint64_t from, std::uint64_t end);
    // Blocks for the oldest record. True for a batch of hits and hashes (hits in `nonces`);
    // false for an end marker, whose record names the search that ended, or on failure,
    // when `record.search` keeps the value it had.
    bool fetch(std::span<std::uint64_t> nonces, SearchRecord& record);
    // Ends the running search; its queued launches still report, then its end marker.
    void stop();
    // Why the last search ended, once its end marker was fetched; for a failure, the text.
    tazmer_search_end end_reason(std::string& message);

  private:
    explicit Engine(void* handler) : handler_(handler) {}
    void* handler_;
};

}  // namespace tazmer::gpumining
