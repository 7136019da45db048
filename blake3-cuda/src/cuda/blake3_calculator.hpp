#pragma once
// The CUDA search engine for one GPU. A search runs on a detached thread that keeps up to
// four launches queued on four blocking streams, collects each one when its stream comes
// round again, and reports through the results queue. Hits travel through mapped pinned
// buffers, one store and one counter per stream.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

#include "common/calculator_state_machine.hpp"
#include "common/completed_job.hpp"
#include "common/results_queue.hpp"
#include "cuda/cuda_host_mem_wrapper.hpp"
#include "cuda/cuda_stream_wrapper.hpp"

namespace tazmer::cuda {

class Blake3Calculator {
  public:
    using CompletedJob = engine::CompletedJob;
    static constexpr std::uint32_t kStreamCount = 4;
    static constexpr std::uint32_t kNonceCapacity = 1024;

    explicit Blake3Calculator(std::int32_t device);
    // Waits for any launch still writing the pinned buffers before releasing them.
    ~Blake3Calculator();
    Blake3Calculator(const Blake3Calculator&) = delete;
    Blake3Calculator& operator=(const Blake3Calculator&) = delete;

    // Only while no search runs.
    void prepare_data(const std::uint8_t* data, std::uint32_t data_len, const std::uint8_t* target);
    void find_nonce_async(std::uint64_t start_nonce, std::uint64_t end_nonce);
    bool fetch(std::vector<std::uint64_t>& nonces, std::uint64_t& hash_count) {
        return results.fetch(nonces, hash_count);
    }
    void stop() { state_machine.stop(); }


  private:
    using STATUS = engine::CalculatorStateMachine::STATUS;

    void init(std::uint32_t grid, std::uint32_t block);
    void push(CompletedJob&& job) { results.push(std::move(job)); }
    std::uint32_t next_stream();
    void begin_new_search();
    void push_result(std::uint32_t stream, const cudaDeviceProp& properties);
    void search(std::uint64_t start_nonce, std::uint64_t end_nonce) noexcept;
    void run_launches(std::uint64_t start_nonce, std::uint64_t end_nonce);

    engine::ResultsQueue results;
    engine::CalculatorStateMachine state_machine;
    std::vector<cuda_helper::CudaStreamWrapper> streams;
    std::vector<cuda_helper::CudaHostMemWrapper<std::uint64_t>> nonce_stores;
    std::vector<cuda_helper::CudaHostMemWrapper<std::uint32_t>> nonce_counts;
    std::uint32_t grid_size = 0;
    std::uint32_t block_size = 0;
    std::uint32_t data_len = 0;
    std::int32_t device = 0;
    std::int32_t stream_index = -1;
    bool first_round = true;
};

}  // namespace tazmer::cuda
