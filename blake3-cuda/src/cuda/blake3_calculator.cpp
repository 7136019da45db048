#include "cuda/blake3_calculator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda/cuda_check.hpp"
#include "cuda/device_setup.hpp"
#include "cuda/launcher.hpp"

namespace tazmer::cuda {
namespace {

using cuda_helper::check;

}  // namespace

Blake3Calculator::Blake3Calculator(std::int32_t device_index)
    : device(device_index), lifecycle("cuda device " + std::to_string(device_index)) {
    kernel = &open_device(device_index);
    std::int32_t grid = 0;
    std::int32_t block = 0;
    kernel_config(grid, block, *kernel);
    // A launch of no threads covers no nonces: a search would never advance.
    if (grid <= 0 || block <= 0) {
        throw std::runtime_error("no block size of the search kernel fits on device " +
                                 std::to_string(device_index));
    }
    wave_grid = static_cast<std::uint32_t>(grid);
    block_size = static_cast<std::uint32_t>(block);
    sizer.emplace(launch_coverage(wave_grid, block_size, *kernel),
                  max_launch_units(wave_grid, block_size));
    streams.resize(kStreamCount);
    for (std::uint32_t i = 0; i < kStreamCount; ++i) {
        nonce_counts.emplace_back(1, cudaHostAllocMapped);
        nonce_stores.emplace_back(engine::kMinHitStore, cudaHostAllocMapped);
    }
    start_events.resize(kStreamCount + 1);
    end_events.resize(kStreamCount + 1);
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

void Blake3Calculator::launch(engine::LaunchSlice&& slice, std::uint64_t units) {
    const std::uint32_t stream = static_cast<std::uint32_t>(launches_issued % kStreamCount);
    const std::uint32_t event = static_cast<std::uint32_t>(launches_issued % (kStreamCount + 1));
    const std::uint32_t grid = static_cast<std::uint32_t>(units * wave_grid);
    const std::uint64_t coverage = launch_coverage(grid, block_size, *kernel);
    // The stream's previous launch has been collected: its store may be replaced.
    const std::uint32_t capacity = engine::hit_store_capacity(coverage, slice.job->target);
    if (nonce_stores[stream].size() < capacity) {
        nonce_stores[stream] =
            cuda_helper::CudaHostMemWrapper<std::uint64_t>(capacity, cudaHostAllocMapped);
    }
    auto& store = nonce_stores[stream];

    // Timed from its own start: a launch queued behind another on the other stream may
    // share the device with it for a while, which only makes the estimate longer. Timing
    // from the previous launch's end instead undercounts wherever two launches overlap
    // (the stand-in runs its streams side by side), and the sizer then grows launches
    // without bound.
    cudaStream_t s = streams[stream].get();
    check(cudaEventRecord(start_events[event].get(), s));
    nonce_counts[stream].host()[0] = 0;
    find_nonce(store.device(), nonce_counts[stream].device(), store.size(), slice.first,
               slice.job->tail_len, kernel_job(*slice.job), grid, block_size, *kernel, s);
    check(cudaEventRecord(end_events[event].get(), s));
    ++launches_issued;
    in_flight.push_back(InFlight{stream, event, coverage, store.size(), std::move(slice)});
}

void Blake3Calculator::collect(const InFlight& launch) {
    check(cudaStreamSynchronize(streams[launch.stream].get()));
    float ms = 0;
    check(cudaEventElapsedTime(&ms, start_events[launch.end_event].get(),
                               end_events[launch.end_event].get()));
    sizer->record(launch.coverage,
                  std::chrono::microseconds(std::llround(std::max(0.0f, ms) * 1000.0f)));
    auto& store = nonce_stores[launch.stream];
    engine::CompletedJob record = engine::launch_record(
        launch.slice, store.host(), nonce_counts[launch.stream].host()[0], launch.store_capacity);
    record.launch_time_us = static_cast<std::uint64_t>(sizer->expected_launch_time().count());
    lifecycle.push(std::move(record));
}

void Blake3Calculator::run_launches() {
    check(cudaSetDevice(device));
    // A failed search leaves launches behind: they finished or failed with it, and are
    // not this search's to report.
    in_flight.clear();
    for (;;) {
        // The oldest launch is collected before its stream is reused.
        if (in_flight.size() == kStreamCount) {
            const InFlight oldest = std::move(in_flight.front());
            in_flight.pop_front();
            collect(oldest);
        }
        const std::uint64_t units = sizer->unit_count();
        auto slice = lifecycle.next_launch(units * launch_coverage(wave_grid, block_size, *kernel));
        if (!slice) break;
        launch(std::move(*slice), units);
    }
    // Launches already queued finish and are reported, after a stop too.
    while (!in_flight.empty()) {
        const InFlight oldest = std::move(in_flight.front());
        in_flight.pop_front();
        collect(oldest);
    }
}

}  // namespace tazmer::cuda
