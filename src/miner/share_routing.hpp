#pragma once
// Where the nonces the GPUs found go: to the CPU check when their job is known and came on
// the live connection, and once checked, to the pool; everything else is counted as
// dropped, by reason. No logging and no state: the Miner reports the counts.

#include <cstdint>
#include <vector>

#include "gpumining/gpu_miner.hpp"
#include "miner/job_table.hpp"
#include "miner/pool_link.hpp"
#include "miner/share_checker.hpp"

namespace tazmer::miner {

struct RoutedFound {
    std::vector<CheckBatch> to_check;
    std::uint64_t unknown_job = 0;  // nonces whose job left the table
    // Nonces of a job from a connection that has ended: a later connection's pool may
    // have reused the request id, so they are never submitted there.
    std::uint64_t earlier_connection = 0;
};

RoutedFound route_found(std::vector<gpumining::GpuMiner::WorkerFound> found, const JobTable& jobs,
                        std::uint64_t live_session);

struct SubmitCounts {
    std::uint64_t queued = 0;
    std::uint64_t queue_full = 0;
    std::uint64_t earlier_connection = 0;
};

// Hands each nonce that passed the check to the pool as a share of `job`.
SubmitCounts submit_shares(PoolLink& pool, const CheckedJob& job,
                           const std::vector<std::uint64_t>& passed);

}  // namespace tazmer::miner
