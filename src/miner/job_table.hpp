#pragma once
// The jobs given to the GPUs, found again by the Miner's own job number when their nonces
// come back. The GPUs see that number, not the pool's request id: pools reuse ids across
// connections, while a job number is not reused within the table's capacity.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "miner/share_checker.hpp"

namespace tazmer::miner {

// Dispatched jobs remembered for the nonces that come back: far more than the GPUs can
// still be reporting on.
inline constexpr std::size_t kJobHistory = 1024;

class JobTable {
  public:
    explicit JobTable(std::size_t capacity = kJobHistory) : slots_(capacity) {}

    // Numbers the job (from 1; 0 is never given) and keeps it in place of the oldest.
    std::shared_ptr<const CheckedJob> add(std::uint64_t session, std::uint32_t mining_request_id,
                                          std::vector<std::uint8_t> header,
                                          const std::array<std::uint8_t, 32>& target);
    // Null once `capacity` newer jobs were added, or for a number never given.
    std::shared_ptr<const CheckedJob> find(std::uint32_t number) const;
    std::size_t capacity() const { return slots_.size(); }

  private:
    std::vector<std::shared_ptr<const CheckedJob>> slots_;
    std::uint32_t next_ = 1;
};

}  // namespace tazmer::miner
