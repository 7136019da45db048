#pragma once
// The CUDA search engine for one GPU. A search runs on a detached thread that keeps up to
// four launches queued on four blocking streams, collects each one when its stream comes
// round again, and reports through the results queue. Hits travel through mapped pinned
// buffers, one store and one counter per stream.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/search_lifecycle.hpp"
#include "cuda/cuda_host_mem_wrapper.hpp"
#include "cuda/cuda_stream_wrapper.hpp"
#include "cuda/kernel/search_kernels.hpp"

namespace tazmer::cuda {

class Blake3Calculator {
  public:
    using CompletedJob = engine::CompletedJob;
    static constexpr std::uint32_t kStreamCount = 4;
    static constexpr std::uint32_t kNonceCapacity = 1024;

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
    engine::SearchEnd last_end(std::string* message) const { return lifecycle.last_end(message); }

  private:
    struct InFlight {
        std::uint32_t stream;
        engine::LaunchSlice slice;
    };
    void collect(const InFlight& launch);
    void run_launches();

    std::vector<cuda_helper::CudaStreamWrapper> streams;
    std::vector<cuda_helper::CudaHostMemWrapper<std::uint64_t>> nonce_stores;
    std::vector<cuda_helper::CudaHostMemWrapper<std::uint32_t>> nonce_counts;
    const SearchKernelDescription* kernel = &kFindNonce1;
    std::uint32_t grid_size = 0;
    std::uint32_t block_size = 0;
    std::int32_t device = 0;
    // Last: destroyed first, so a search still running is stopped while the streams and
    // buffers it uses exist.
    engine::SearchLifecycle lifecycle;
};

}  // namespace tazmer::cuda
