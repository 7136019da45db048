#pragma once
// Checks every nonce the GPUs report on a thread of its own, so that a flood of hits can
// never hold up the runtime's threads and with them the pool client. What waits to be
// checked is bounded; what a full queue refuses is counted.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tazmer::miner {

// A job as the GPUs searched it.
struct CheckedJob {
    std::uint32_t number = 0;   // the miner's own job number
    std::uint64_t session = 0;  // the pool connection it came on
    std::uint32_t mining_request_id = 0;
    std::vector<std::uint8_t> header;  // graffiti in place
    std::array<std::uint8_t, 32> target{};
};

struct CheckBatch {
    std::shared_ptr<const CheckedJob> job;
    std::size_t worker = 0;  // the GPU's position in the list
    std::vector<std::uint64_t> nonces;
};

class ShareChecker {
  public:
    // Called on the checker's thread with the nonces that passed and those that failed.
    using Verdict = std::function<void(const CheckBatch& batch, std::vector<std::uint64_t> passed,
                                       std::vector<std::uint64_t> failed)>;

    // Throws std::system_error when the thread cannot be started.
    ShareChecker(std::uint64_t capacity, Verdict verdict);
    ShareChecker(const ShareChecker&) = delete;
    ShareChecker& operator=(const ShareChecker&) = delete;
    // Checks what waits, then ends the thread.
    ~ShareChecker();

    // Never waits: keeps what fits in the capacity (in nonces) and counts the rest.
    void push(CheckBatch batch);
    // Nonces refused since the last call.
    std::uint64_t take_dropped();
    std::uint64_t capacity() const { return capacity_; }

  private:
    void run();

    const std::uint64_t capacity_;
    const Verdict verdict_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CheckBatch> queue_;
    std::uint64_t waiting_ = 0;  // nonces in queue_
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tazmer::miner
