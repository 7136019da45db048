/*
 * Computes launch geometry from the current device's limits and the kernel's occupancy, turns a
 * search job into the by-value launch parameter, and issues launches on a stream. kernel_config
 * runs against the current device; its grid and block sizes then feed find_nonce, launch_coverage
 * and max_launch_units. Every runtime call goes through check, so a refusal raises.
 */
#include "cuda/launcher.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cuda/cuda_check.hpp"
#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda {
namespace {

using cuda_helper::check;

int device_attribute(cudaDeviceAttr attribute, int device) {
    int value = 0;
    check(cudaDeviceGetAttribute(&value, attribute, device));
    return value;
}

}  // namespace

void kernel_config(std::int32_t& grid_size, std::int32_t& block_size,
                   const SearchKernelDescription& description) {
    int device = 0;
    check(cudaGetDevice(&device));
    const void* kernel = search_kernels().kernel(description);

    const int threads_per_multiprocessor =
        device_attribute(cudaDevAttrMaxThreadsPerMultiProcessor, device);
    const int warp_size = device_attribute(cudaDevAttrWarpSize, device);
    const int device_block_limit = device_attribute(cudaDevAttrMaxThreadsPerBlock, device);
    const int multiprocessors = device_attribute(cudaDevAttrMultiProcessorCount, device);
    cudaFuncAttributes attributes{};
    check(cudaFuncGetAttributes(&attributes, kernel));

    // A zero limit in the description means the device maximum; the result is then clipped by the
    // device and by the compiled kernel's own per-block limit.
    int limit =
        description.block_size_limit == 0 ? device_block_limit : description.block_size_limit;
    limit = std::min({limit, device_block_limit, attributes.maxThreadsPerBlock});
    if (warp_size <= 0) throw std::runtime_error("device reports a warp size of 0");

    int best_blocks = 0;
    int best_block_size = 0;
    // Candidates start at the limit rounded up to a whole warp and step down one warp at a time,
    // the first one clipped back to the limit: a limit of 100 with warp 32 tries 100, 96, 64 and
    // 32.
    const int first = (limit + warp_size - 1) / warp_size * warp_size;
    for (int candidate = first; candidate > 0; candidate -= warp_size) {
        const int tried = std::min(candidate, limit);
        int blocks = 0;
        check(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel, tried, 0,
                                                                     cudaOccupancyDefault));
        // The strict comparison keeps the larger block size on a tie, because larger sizes are
        // tried first.
        if (blocks * tried > best_blocks * best_block_size) {
            best_blocks = blocks;
            best_block_size = tried;
        }
        // A size that fills the multiprocessor's thread capacity cannot be beaten, so the search
        // stops there.
        if (best_blocks * best_block_size == threads_per_multiprocessor) break;
    }
    // One full wave: resident blocks per multiprocessor times the number of multiprocessors,
    // scaled by the description's multiplier. If no size fits, both values stay 0.
    grid_size = best_blocks * multiprocessors * description.grid_multiplier;
    block_size = best_block_size;
}

KernelJob kernel_job(const engine::SearchJob& job) {
    static_assert(sizeof(KernelJob::chunk) == engine::kChunkBytes);
    static_assert(sizeof(KernelJob::target) == engine::kTargetBytes);
    KernelJob out{};
    // Both sides little-endian: the bytes are the words.
    std::memcpy(out.chunk, job.chunk.data(), sizeof out.chunk);
    std::memcpy(out.target, job.target.data(), sizeof out.target);
    return out;
}

std::uint64_t find_nonce(std::uint64_t* nonce_store, std::uint32_t* nonce_count,
                         std::uint32_t nonce_capacity, std::uint64_t start_nonce,
                         std::uint32_t data_len, const KernelJob& job, std::uint32_t grid_size,
                         std::uint32_t block_size, const SearchKernelDescription& kernel,
                         cudaStream_t stream) {
    // The message length passed to the kernel is data_len plus 8, the size of a 64-bit nonce.
    std::uint32_t message_len = data_len + 8;
    // cudaLaunchKernel takes pointers to each argument in parameter order; the const_cast only
    // fits the job into that void* array.
    void* args[] = {&nonce_store, &nonce_count, &nonce_capacity,
                    &start_nonce, &message_len, const_cast<KernelJob*>(&job)};
    check(cudaLaunchKernel(search_kernels().kernel(kernel), dim3(grid_size), dim3(block_size), args,
                           0, stream));
    // Coverage is returned only after check has accepted the launch.
    return launch_coverage(grid_size, block_size, kernel);
}

std::uint64_t max_launch_units(std::uint32_t wave_grid, std::uint32_t block_size) {
    // by_grid keeps waves times wave_grid within INT_MAX, and by_threads keeps waves times
    // wave_grid times block_size within 2^31. For wave_grid 160 and block 256 these are 13421772
    // and 52428, so 52428 waves; the result is at least 1 even when one wave exceeds both.
    const std::uint64_t by_grid = std::uint64_t{INT_MAX} / wave_grid;
    const std::uint64_t by_threads =
        (std::uint64_t{1} << 31) / (std::uint64_t{wave_grid} * block_size);
    return std::max<std::uint64_t>(1, std::min(by_grid, by_threads));
}

}  // namespace tazmer::cuda
