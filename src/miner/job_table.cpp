/*
 * A fixed ring of slots indexed by job number modulo capacity. add() hands out increasing numbers
 * and overwrites the slot each number maps to; find() checks that the slot still holds that exact
 * number.
 */
#include "miner/job_table.hpp"

#include <utility>

namespace tazmer::miner {

std::shared_ptr<const CheckedJob> JobTable::add(std::uint64_t session,
                                                std::uint32_t mining_request_id,
                                                std::vector<std::uint8_t> header,
                                                const std::array<std::uint8_t, 32>& target) {
    const std::uint32_t number = next_++;
    // After 2^32 - 1 the counter wraps to 0, which is skipped, so no job is ever numbered 0.
    if (next_ == 0) next_ = 1;
    auto job = std::make_shared<const CheckedJob>(
        CheckedJob{number, session, mining_request_id, std::move(header), target});
    slots_[number % slots_.size()] = job;
    return job;
}

std::shared_ptr<const CheckedJob> JobTable::find(std::uint32_t number) const {
    const auto& job = slots_[number % slots_.size()];
    // With capacity 1024, jobs 5 and 1029 share slot 5; once 1029 is added, find(5) sees number
    // 1029 and returns null.
    if (!job || job->number != number) return nullptr;
    return job;
}

}  // namespace tazmer::miner
