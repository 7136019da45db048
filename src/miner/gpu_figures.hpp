#pragma once
// What the miner knows of each GPU and of its shares, for the log lines and the API:
// counters only ever grow, so readers on any thread need no lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "meter/meter.hpp"

namespace tazmer::miner {

struct GpuFigures {
    GpuFigures(std::int32_t index, std::string device_name, std::string pci)
        : gpu_index(index),
          name(std::move(device_name)),
          pci_address(std::move(pci)),
          meter(meter::Meter::create()) {}

    const std::int32_t gpu_index;
    const std::string name;
    const std::string pci_address;  // empty when the engine does not report it
    // Its own windows, the same as the total's.
    const std::shared_ptr<meter::Meter> meter;
    std::atomic<std::uint64_t> hashes{0};
    std::atomic<std::uint64_t> shares{0};  // passed the CPU check and handed to the pool
    std::atomic<std::uint64_t> hardware_errors{0};

    // The checker thread's own: at most one hardware-error line per GPU per minute.
    std::optional<std::chrono::steady_clock::time_point> last_error_line;
    std::uint64_t errors_since_line = 0;
};

// Found nonces that never became shares, by reason; totals since start.
struct DropCounters {
    std::atomic<std::uint64_t> queue_full{0};
    std::atomic<std::uint64_t> earlier_connection{0};
    std::atomic<std::uint64_t> unknown_job{0};
};

}  // namespace tazmer::miner
