#include "cuda/blake3_calculator.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <thread>

#include "cuda/cuda_check.hpp"
#include "cuda/launcher.hpp"

namespace tazmer::cuda {
namespace {

using cuda_helper::check;

// Mapped pinned memory needs cudaDeviceMapHost, and a device in use refuses new flags: set
// it before anything else touches the device. A device already in use with the flag set
// (an earlier engine on it) is fine.
void enable_mapped_host_memory() {
    const cudaError_t status = cudaSetDeviceFlags(cudaDeviceMapHost);
    if (status == cudaErrorSetOnActiveProcess) {
        (void)cudaGetLastError();
        unsigned int flags = 0;
        check(cudaGetDeviceFlags(&flags));
        if ((flags & cudaDeviceMapHost) != 0) return;
    }
    check(status);
}

Blake3Calculator::CompletedJob end_of_search_marker() {
    return {true, {}, 0};
}

}  // namespace

Blake3Calculator::Blake3Calculator(std::int32_t device_index) {
    check(cudaSetDevice(device_index));
    enable_mapped_host_memory();
    int current = 0;
    check(cudaGetDevice(&current));
    cudaDeviceProp properties{};
    check(cudaGetDeviceProperties(&properties, current));
    std::int32_t grid = 0;
    std::int32_t block = 0;
    kernel_config(grid, block, get_config(properties.major));
    // A launch of no threads covers no nonces: a search would never advance.
    if (grid <= 0 || block <= 0) {
        throw std::runtime_error("no block size of the search kernel fits on device " +
                                 std::to_string(device_index));
    }
    init(static_cast<std::uint32_t>(grid), static_cast<std::uint32_t>(block));
    device = device_index;
}

Blake3Calculator::~Blake3Calculator() {
    try {
        // Callers stop first; if one did not, the search thread must not outlive us.
        state_machine.stop();
    } catch (...) {
    }
    // Launches of a stopped search may still write the pinned buffers freed below.
    if (cudaSetDevice(device) == cudaSuccess) (void)cudaDeviceSynchronize();
    (void)cudaGetLastError();
}

void Blake3Calculator::init(std::uint32_t grid, std::uint32_t block) {
    grid_size = grid;
    block_size = block;
    streams.resize(kStreamCount);
    for (std::uint32_t i = 0; i < kStreamCount; ++i) {
        nonce_counts.emplace_back(1, cudaHostAllocMapped);
        nonce_stores.emplace_back(kNonceCapacity, cudaHostAllocMapped);
    }
}

void Blake3Calculator::prepare_data(const std::uint8_t* data, std::uint32_t length,
                                    const std::uint8_t* target) {
    check(cudaSetDevice(device));
    prepare(data, length, target);
    data_len = length;
}

void Blake3Calculator::find_nonce_async(std::uint64_t start_nonce, std::uint64_t end_nonce) {
    state_machine.start();
    try {
        check(cudaSetDevice(device));
        // Launches a stopped search left behind must finish before their buffers are reused.
        check(cudaDeviceSynchronize());
        begin_new_search();
        std::thread(&Blake3Calculator::search, this, start_nonce, end_nonce).detach();
    } catch (...) {
        // No search thread will complete this search: end it here so that fetch, stop and
        // the next start return, without leftovers of an earlier search ahead of the marker.
        results.clear();
        push(end_of_search_marker());
        state_machine.complete();
        throw;
    }
}

std::uint32_t Blake3Calculator::next_stream() {
    stream_index += 1;
    if (stream_index >= static_cast<std::int32_t>(streams.size())) {
        first_round = false;
        stream_index %= static_cast<std::int32_t>(streams.size());
    }
    return static_cast<std::uint32_t>(stream_index);
}

void Blake3Calculator::begin_new_search() {
    first_round = true;
    stream_index = -1;
    results.clear();
}

void Blake3Calculator::push_result(std::uint32_t stream, const cudaDeviceProp& properties) {
    auto& store = nonce_stores[stream];
    const std::uint32_t found = std::min(nonce_counts[stream].host()[0], store.size());
    std::vector<std::uint64_t> nonces;
    nonces.reserve(store.size());
    nonces.assign(store.host(), store.host() + found);
    // 64-bit like the launch's coverage: large grids overflow a 32-bit product.
    const std::uint64_t hash_count = static_cast<std::uint64_t>(grid_size) * block_size *
                                     static_cast<std::uint64_t>(nonce_per_thread(properties));
    push(CompletedJob{false, std::move(nonces), hash_count});
}

void Blake3Calculator::search(std::uint64_t start_nonce, std::uint64_t end_nonce) noexcept {
    try {
        run_launches(start_nonce, end_nonce);
    } catch (const std::exception& error) {
        LOG(ERROR) << "Search on cuda device " << device << " failed. Error:" << error.what();
    } catch (...) {
        LOG(ERROR) << "Search on cuda device " << device << " failed. Error:unknown error";
    }
    try {
        push(end_of_search_marker());
    } catch (...) {
        LOG(ERROR) << "Search on cuda device " << device << " could not report its end";
    }
    // Last touch of this object: the caller may destroy it as soon as stop returns.
    state_machine.complete();
}

void Blake3Calculator::run_launches(std::uint64_t start_nonce, std::uint64_t end_nonce) {
    check(cudaSetDevice(device));
    std::deque<std::uint32_t> in_flight;
    std::uint64_t nonce = start_nonce;
    cudaDeviceProp properties{};
    check(cudaGetDeviceProperties(&properties, device));

    while (nonce < end_nonce) {
        if (!state_machine.is(STATUS::RUNNING)) break;
        const std::uint32_t i = next_stream();
        if (!first_round) {
            // Stream i still holds the oldest launch.
            check(cudaStreamSynchronize(streams[i].get()));
            push_result(i, properties);
            in_flight.pop_front();
        }
        nonce_counts[i].host()[0] = 0;
        nonce +=
            find_nonce(nonce_stores[i].device(), nonce_counts[i].device(), nonce_stores[i].size(),
                       nonce, data_len, grid_size, block_size, properties, streams[i].get());
        in_flight.push_back(i);
    }
    // After a stop the launches in flight are neither waited for nor collected.
    if (!state_machine.is(STATUS::RUNNING)) return;
    for (const std::uint32_t i : in_flight) {
        check(cudaStreamSynchronize(streams[i].get()));
        push_result(i, properties);
    }
}

}  // namespace tazmer::cuda
