#pragma once
// The CUDA search engine for one GPU. A search runs on a detached thread that keeps two
// launches queued on two blocking streams, collects the older one when its stream comes
// round again, and reports through the results queue. Each launch carries its job as a
// kernel parameter, so a new job's launches queue right behind the old job's, which finish
// and are reported under their own search. Launches are a whole number of waves of
// resident blocks, sized from measured launch times towards engine::kTargetLaunchTime;
// hits travel through mapped pinned stores sized for each launch's coverage and target.
//
// Two streams: the device always has the next launch queued while the host collects the
// previous one (the host needs microseconds, a launch tens of milliseconds), and at most
// two launches of an old job run after a job change or a stop.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/launch_sizer.hpp"
#include "common/search_lifecycle.hpp"
#include "cuda/cuda_event_wrapper.hpp"
#include "cuda/cuda_host_mem_wrapper.hpp"
#include "cuda/cuda_stream_wrapper.hpp"
#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda {

class Blake3Calculator {
  public:
    using CompletedJob = engine::CompletedJob;
    static constexpr std::uint32_t kStreamCount = 2;

    explicit Blake3Calculator(std::int32_t device);
    // Stops a running search and waits for any launch still writing the pinned buffers
    // before releasing them.
    ~Blake3Calculator();
    Blake3Calculator(const Blake3Calculator&) = delete;
    Blake3Calculator& operator=(const Blake3Calculator&) = delete;

    void prepare_data(const std::uint8_t* data, std::uint32_t data_len,
                      const std::uint8_t* target) {
        lifecycle.stage(data, data_len, target);
    }
    std::uint64_t find_nonce_async(std::uint64_t start_nonce, std::uint64_t end_nonce);
    CompletedJob fetch() { return lifecycle.fetch(); }
    void stop() { lifecycle.stop(); }
    tazmer_search_end last_end(std::string* message) const { return lifecycle.last_end(message); }

  private:
    struct InFlight {
        std::uint32_t stream;
        std::uint32_t end_event;
        std::uint64_t coverage;
        std::uint32_t store_capacity;
        engine::LaunchSlice slice;
    };
    void launch(engine::LaunchSlice&& slice, std::uint64_t units);
    void collect(const InFlight& launch);
    void run_launches();

    std::vector<cuda_helper::CudaStreamWrapper> streams;
    std::vector<cuda_helper::CudaHostMemWrapper<std::uint64_t>> nonce_stores;
    std::vector<cuda_helper::CudaHostMemWrapper<std::uint32_t>> nonce_counts;
    // Each launch is timed between its own two events; one pair per stream in flight plus
    // one, so a pair is never re-recorded before its launch is collected.
    std::vector<cuda_helper::CudaEventWrapper> start_events;
    std::vector<cuda_helper::CudaEventWrapper> end_events;
    const SearchKernelDescription* kernel = &kFindNonce1;
    std::uint32_t wave_grid = 0;  // one full wave of resident blocks: the launch unit
    std::uint32_t block_size = 0;
    std::int32_t device = 0;
    std::optional<engine::LaunchSizer> sizer;
    // Search thread only (one at a time); kept across searches, as the device runs on.
    std::uint64_t launches_issued = 0;
    std::deque<InFlight> in_flight;
    // Last: destroyed first, so a search still running is stopped while the streams and
    // buffers it uses exist.
    engine::SearchLifecycle lifecycle;
};

}  // namespace tazmer::cuda
