#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gpumining/channel.hpp"
#include "gpumining/command.hpp"
#include "gpumining/gpu_health.hpp"

namespace tazmer::gpumining {

struct GpuWorkerSetup {
    std::uint64_t worker_number = 0;  // position in the GPU list
    std::uint64_t range_size = 0;     // nonces assigned to each worker
    std::int32_t gpu_index = 0;
    std::string gpu_name;
    Receiver<Command> commands;
    Sender<std::uint64_t> hash_counts;
    Sender<FoundBlock> found_blocks;
    // Where the worker reports its GPU's state; entry worker_number is its own.
    std::shared_ptr<GpuHealth> health;
};

// The body of one "gpu thread": owns one engine and runs its command loop until Stop,
// until its command channel closes, or at once when the engine cannot be created. New
// work replaces the running search without stopping it: the launches already queued for
// the old job are still collected, and every hit goes up with the job number of the work
// it was found for. Pause and Stop end the search and collect it to its end. A failed
// search is retried on the same work from where it stopped; once its GPU is down the
// worker takes no more work and only waits for Stop. The worker may be held for good by
// a hung launch: nothing ever waits for it.
void run_gpu_worker(GpuWorkerSetup setup);

}  // namespace tazmer::gpumining
