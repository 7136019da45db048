#include "miner/share_routing.hpp"

#include <utility>

#include "hex/hex.hpp"

namespace tazmer::miner {

RoutedFound route_found(std::vector<gpumining::GpuMiner::WorkerFound> found, const JobTable& jobs,
                        std::uint64_t live_session) {
    RoutedFound routed;
    for (auto& [worker, block] : found) {
        std::shared_ptr<const CheckedJob> job = jobs.find(block.job_number);
        if (!job) {
            routed.unknown_job += block.nonces.size();
            continue;
        }
        if (job->session == 0 || job->session != live_session) {
            routed.earlier_connection += block.nonces.size();
            continue;
        }
        routed.to_check.push_back(CheckBatch{std::move(job), worker, std::move(block.nonces)});
    }
    return routed;
}

SubmitCounts submit_shares(PoolLink& pool, const CheckedJob& job,
                           const std::vector<std::uint64_t>& passed) {
    SubmitCounts counts;
    for (const std::uint64_t nonce : passed) {
        switch (pool.try_submit(job.session, job.mining_request_id, hex::randomness_text(nonce))) {
            case SubmitOutcome::kQueued:
                ++counts.queued;
                break;
            case SubmitOutcome::kQueueFull:
                ++counts.queue_full;
                break;
            case SubmitOutcome::kEarlierConnection:
                ++counts.earlier_connection;
                break;
        }
    }
    return counts;
}

}  // namespace tazmer::miner
