/*
 * Keeps a process-wide registry, guarded by one mutex, that maps kernel handles to parameter
 * layouts and constant symbols to their sizes. It is created on first use with both search kernel
 * instances already entered. register_kernel and register_symbol overwrite any existing entry for
 * the same handle. Lookups return copies, so callers hold no reference into the maps.
 */
#include "cuda/sim/catalog.hpp"

#include <cstdint>
#include <map>
#include <mutex>

#include "cuda/kernel/kernel_job.hpp"
#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda_sim {
namespace {

struct Catalog {
    std::mutex mutex;
    std::map<const void*, KernelInfo> kernels;
    std::map<const void*, std::size_t> symbols;
};

void add_search_kernels(Catalog& catalog) {
    const auto& search = tazmer::cuda::search_kernels();
    // nonce_store, nonce_count, nonce_capacity, start_nonce, message_len, job
    const KernelInfo find_nonce{
        {sizeof(std::uint64_t*), sizeof(std::uint32_t*), sizeof(std::uint32_t),
         sizeof(std::uint64_t), sizeof(std::uint32_t), sizeof(tazmer::cuda::KernelJob)},
        1024,
        true};
    // Both instances take the same six parameters in the same order, so they share one entry; the
    // last size is the whole KernelJob, which is copied at launch.
    catalog.kernels[search.find_nonce_1] = find_nonce;
    catalog.kernels[search.find_nonce_2] = find_nonce;
}

Catalog& catalog() {
    static Catalog* const instance = [] {
        auto* created = new Catalog;  // never destroyed: stream threads may outlive main
        add_search_kernels(*created);
        return created;
    }();
    return *instance;
}

}  // namespace

void register_kernel(const void* func, KernelInfo info) {
    Catalog& c = catalog();
    std::lock_guard lock(c.mutex);
    c.kernels[func] = std::move(info);
}

void register_symbol(const void* symbol, std::size_t size) {
    Catalog& c = catalog();
    std::lock_guard lock(c.mutex);
    c.symbols[symbol] = size;
}

std::optional<KernelInfo> find_kernel(const void* func) {
    Catalog& c = catalog();
    std::lock_guard lock(c.mutex);
    const auto found = c.kernels.find(func);
    if (found == c.kernels.end()) return std::nullopt;
    return found->second;
}

std::optional<std::size_t> find_symbol(const void* symbol) {
    Catalog& c = catalog();
    std::lock_guard lock(c.mutex);
    const auto found = c.symbols.find(symbol);
    if (found == c.symbols.end()) return std::nullopt;
    return found->second;
}

}  // namespace tazmer::cuda_sim
