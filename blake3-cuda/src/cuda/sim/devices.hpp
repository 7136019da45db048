#pragma once
// The simulated devices, described by the environment:
//   TAZMER_SIM_DEVICES  number of devices (default 1; 0 means none)
//   TAZMER_SIM_COMPUTE  compute capability "major.minor" of every device (default 8.6)
//   TAZMER_SIM_SMS      multiprocessors per device (default 2)
//   TAZMER_SIM_LOSE_DEVICE  INDEX:SECONDS[,INDEX:SECONDS...]: that device is lost that many
//                       seconds after the devices were read; INDEX:Nl (a count and "l"):
//                       lost as it issues its launch after the Nth (default: none)
//   TAZMER_SIM_CORRUPT  N, or INDEX:N[,INDEX:N...]: every device (or those named) flips a
//                       bit of every Nth nonce its search kernels report (default: none)
//   TAZMER_SIM_HANG_DEVICE  INDEX:LAUNCHES[,INDEX:LAUNCHES...]: after that many launches,
//                       every later launch of that device never finishes (default: none)

#include <cuda_runtime_api.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace tazmer::cuda_sim {

// One device's constant memory: each symbol's bytes on this device, made from the symbol's
// own (initial) bytes when the device first writes it.
struct ConstantMemory {
    std::shared_mutex mutex;  // a copy writes under it; each block of a kernel reads under it
    std::map<const void*, std::vector<std::byte>> images;
};

struct SimDevice {
    cudaDeviceProp properties{};
    int max_blocks_per_multiprocessor = 0;
    unsigned flags = cudaDeviceScheduleAuto;
    bool active = false;  // first used; from then on its flags are fixed
    // From then on every call for the device fails with cudaErrorLaunchFailure, as a GPU
    // that fell off the bus or faulted its context does until the process ends.
    std::optional<std::chrono::steady_clock::time_point> lost_at;
    // Lost as the launch after this many is issued: a loss tied to work done, not to time.
    std::optional<std::uint64_t> lose_after;
    // A lying device, for tests of the front end's check of every result: one nonce in
    // corrupt_every reported has a bit flipped. Counted across launches.
    std::uint64_t corrupt_every = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> nonces_reported =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // A hung device, for tests of the front end's watchdog: launches after the first
    // hang_after never finish, so every synchronisation on them waits forever.
    std::optional<std::uint64_t> hang_after;
    std::uint64_t launches_issued = 0;  // every launch queued on it
    // Per device, as on hardware: a copy to one device never waits for another.
    std::shared_ptr<ConstantMemory> constants = std::make_shared<ConstantMemory>();
    // Held for the whole of one piece of legacy-stream work of this device, so that the
    // barriers of two such pieces are never interleaved on its streams (a deadlock).
    std::shared_ptr<std::mutex> legacy_mutex = std::make_shared<std::mutex>();

    bool lost(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
        return lost_at && now >= *lost_at;
    }
};

// The devices, or the error text of a malformed variable.
std::variant<std::vector<SimDevice>, std::string> devices_from_environment();

// Occupancy model: resident blocks per multiprocessor for a block of block_size threads,
// limited by the multiprocessor's thread slots (counted in whole warps) and its block
// slots. Registers and shared memory are not modelled.
int resident_blocks(const SimDevice& device, int block_size);

}  // namespace tazmer::cuda_sim
