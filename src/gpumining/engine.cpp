/*
 * Implements the GPU query and Engine, a thin owner of one opaque engine handler. open obtains the
 * handler, each method passes it straight to the matching C function, and the destructor finalizes
 * it. A search runs in order: stage a job, call begin_search, fetch records until an end marker
 * arrives, then read end_reason.
 */
#include "gpumining/engine.hpp"

#include <algorithm>
#include <array>

namespace tazmer::gpumining {

Result<std::vector<std::int32_t>> query_engine_gpus() {
    constexpr std::int32_t kMaxGpus = 100;
    std::array<std::int32_t, kMaxGpus> indexes{};
    std::int32_t count = 0;
    if (!query_available_gpu(indexes.data(), &count, kMaxGpus)) {
        return Result<std::vector<std::int32_t>>::failure(
            "Can not get indexes of cuda-capable GPUs.");
    }
    const auto taken = static_cast<std::size_t>(std::clamp(count, 0, kMaxGpus));
    return std::vector<std::int32_t>(indexes.begin(), indexes.begin() + taken);
}

std::optional<GpuDescription> describe_engine_gpu(std::int32_t gpu_index) {
    constexpr std::uint32_t kTextCapacity = 256;
    std::array<char, kTextCapacity> name{};
    std::array<char, kTextCapacity> architecture{};
    std::array<char, kTextCapacity> code_path{};
    GpuDescription description;
    if (!describe_gpu(gpu_index, name.data(), architecture.data(), code_path.data(), kTextCapacity,
                      &description.memory_bytes)) {
        return std::nullopt;
    }
    description.name = name.data();
    description.architecture = architecture.data();
    description.code_path = code_path.data();
    std::array<char, kTextCapacity> pci_address{};
    if (gpu_pci_address(gpu_index, pci_address.data(), kTextCapacity)) {
        description.pci_address = pci_address.data();
    }
    return description;
}

// create_handler takes the GPU index by pointer. If it fails, no Engine is built, so there is no
// handler to finalize.
std::unique_ptr<Engine> Engine::open(std::int32_t gpu_index) {
    void* handler = nullptr;
    if (!create_handler(&handler, &gpu_index)) return nullptr;
    return std::unique_ptr<Engine>(new Engine(handler));
}

Engine::~Engine() {
    finalize_handler(handler_);
}

// The tail's size is narrowed to the 32-bit length that the C interface takes.
void Engine::stage(std::span<const std::uint8_t> header_tail, const std::uint8_t* target) {
    prepare_data(handler_, header_tail.data(), static_cast<std::uint32_t>(header_tail.size()),
                 target);
}

std::uint64_t Engine::begin_search(std::uint64_t from, std::uint64_t end) {
    return find_nonce_async(handler_, from, end);
}

// The span's size tells the engine how many hits it may write into nonces.
bool Engine::fetch(std::span<std::uint64_t> nonces, SearchRecord& record) {
    return fetch_valid_nonce(handler_, nonces.data(), static_cast<std::uint32_t>(nonces.size()),
                             &record);
}

// The global-scope qualifier calls the engine's C function stop, not this member of the same name.
void Engine::stop() {
    ::stop(handler_);
}

// message is overwritten on every call from a zeroed 512-byte buffer that the engine fills. The
// engine's integer code is checked before it is cast to the enum.
tazmer_search_end Engine::end_reason(std::string& message) {
    constexpr std::uint32_t kMessageCapacity = 512;
    std::array<char, kMessageCapacity> text{};
    const std::int32_t reason = search_end_reason(handler_, text.data(), kMessageCapacity);
    message = text.data();
    // Only the known codes become the enum (which has no fixed underlying type); anything
    // else reads as not ended.
    switch (reason) {
        case TAZMER_SEARCH_RANGE_END:
        case TAZMER_SEARCH_STOPPED:
        case TAZMER_SEARCH_FAILED:
        case TAZMER_SEARCH_DEVICE_LOST:
            return static_cast<tazmer_search_end>(reason);
        default:
            return TAZMER_SEARCH_NOT_ENDED;
    }
}

}  // namespace tazmer::gpumining
