#include "cuda/blake3_calculator.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

#include "cuda/cuda_check.hpp"
#include "cuda/launcher.hpp"

namespace tazmer::cuda {
namespace {

using cuda_helper::check;

// Mapped pinned memory needs cudaDeviceMapHost, and a device in use refuses new flags: set
// them before anything else touches the device. Blocking sync makes a search thread sleep
// in cudaStreamSynchronize instead of spinning a core; three launches stay queued behind
// every wait, so the device never idles for it. A device already in use with mapping on
// (an earlier engine on it) is fine.
void set_device_flags() {
    const cudaError_t status =
        cudaSetDeviceFlags(cudaDeviceMapHost | cudaDeviceScheduleBlockingSync);
    if (status == cudaErrorSetOnActiveProcess) {
        (void)cudaGetLastError();
        unsigned int flags = 0;
        check(cudaGetDeviceFlags(&flags));
        if ((flags & cudaDeviceMapHost) != 0) return;
    }
    check(status);
}

}  // namespace

Blake3Calculator::Blake3Calculator(std::int32_t device_index)
    : device(device_index), lifecycle("cuda device " + std::to_string(device_index)) {
    check(cudaSetDevice(device_index));
    set_device_flags();
    cudaDeviceProp properties{};
    check(cudaGetDeviceProperties(&properties, device_index));
    kernel = &search_kernel_description(properties.major);
    std::int32_t grid = 0;
    std::int32_t block = 0;
    kernel_config(grid, block, *kernel);
    // A launch of no threads covers no nonces: a search would never advance.
    if (grid <= 0 || block <= 0) {
        throw std::runtime_error("no block size of the search kernel fits on device " +
                                 std::to_string(device_index));
    }
    grid_size = static_cast<std::uint32_t>(grid);
    block_size = static_cast<std::uint32_t>(block);
    streams.resize(kStreamCount);
    for (std::uint32_t i = 0; i < kStreamCount; ++i) {
        nonce_counts.emplace_back(1, cudaHostAllocMapped);
        nonce_stores.emplace_back(kNonceCapacity, cudaHostAllocMapped);
    }
}

Blake3Calculator::~Blake3Calculator() {
    try {
        lifecycle.stop();
    } catch (...) {
    }
    // Launches of a stopped search may still write the pinned buffers freed below.
    if (cudaSetDevice(device) == cudaSuccess) (void)cudaDeviceSynchronize();
    (void)cudaGetLastError();
}

std::uint64_t Blake3Calculator::find_nonce_async(std::uint64_t start_nonce,
                                                 std::uint64_t end_nonce) {
    return lifecycle.begin(start_nonce, end_nonce, [this] { run_launches(); });
}

void Blake3Calculator::collect(const InFlight& launch) {
    check(cudaStreamSynchronize(streams[launch.stream].get()));
    auto& store = nonce_stores[launch.stream];
    lifecycle.push(engine::launch_record(launch.slice, store.host(),
                                         nonce_counts[launch.stream].host()[0], store.size()));
}

void Blake3Calculator::run_launches() {
    check(cudaSetDevice(device));
    // Streams in launch order; the oldest is collected before its stream is reused.
    std::deque<InFlight> in_flight;
    std::shared_ptr<const engine::SearchJob> uploaded;
    std::uint32_t next = 0;
    const std::uint64_t coverage = launch_coverage(grid_size, block_size, *kernel);
    while (auto slice = lifecycle.next_launch(coverage)) {
        if (in_flight.size() == streams.size()) {
            collect(in_flight.front());
            in_flight.pop_front();
        }
        if (slice->job != uploaded) {
            prepare(slice->job->chunk.data(), slice->job->tail_len, slice->job->target.data());
            uploaded = slice->job;
        }
        const std::uint32_t i = next;
        next = (next + 1) % kStreamCount;
        nonce_counts[i].host()[0] = 0;
        find_nonce(nonce_stores[i].device(), nonce_counts[i].device(), nonce_stores[i].size(),
                   slice->first, slice->job->tail_len, grid_size, block_size, *kernel,
                   streams[i].get());
        in_flight.push_back(InFlight{i, std::move(*slice)});
    }
    // Launches already queued finish and are reported, after a stop too.
    for (const InFlight& launch : in_flight) collect(launch);
}

}  // namespace tazmer::cuda
