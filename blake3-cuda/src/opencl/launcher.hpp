#pragma once
// Host side of a search launch: the geometry (work-group size, and work groups per launch
// sized from the device's compute units or fixed by TAZMER_OPENCL_GROUPS) and one launch
// of the kernel over buffers that already hold its job.

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "opencl/device_setup.hpp"

namespace tazmer::opencl {

inline constexpr char kGroupsVariable[] = "TAZMER_OPENCL_GROUPS";

// The geometry asked for; 0 leaves a value to the device.
struct LaunchGeometry {
    // Work items per group; 0: the kernel's limit on the device, at most kWorkGroupSize.
    std::uint32_t work_group_size = 0;
    // Work groups per launch, fixed; 0: sized from the device and measured launch times.
    std::uint32_t fixed_groups = 0;
};

// Work groups per launch fixed by TAZMER_OPENCL_GROUPS, a whole number from 1 to `most`;
// 0 (launches sized by the engine) when unset or unusable (reported on the console).
std::uint32_t fixed_work_groups_from_environment(std::uint32_t most);

// The smallest launch on one device (one work group per compute unit, or the fixed
// groups); every launch is a whole number of these units, at most max_units of them.
struct LaunchUnit {
    std::size_t local_size = 0;
    std::uint64_t groups = 0;
    std::uint64_t nonces = 0;
    std::uint64_t max_units = 1;
};

LaunchUnit launch_unit_for(const LaunchGeometry& geometry, const OpenedDevice& device);

// Work items of a launch of `units` units.
inline std::size_t global_size(const LaunchUnit& unit, std::uint64_t units) {
    return static_cast<std::size_t>(units * unit.groups * unit.local_size);
}

// The job and result buffers one launch works on.
struct LaunchBuffers {
    cl_mem store = nullptr;
    cl_mem counter = nullptr;
    cl_mem chunk = nullptr;
    cl_mem target = nullptr;
};

struct LaunchFailure {
    const char* step;
    cl_int status;
};

// Queues one launch of the search kernel over `global` work items from start_nonce, hits
// going into buffers.store (room for store_capacity) and their number into
// buffers.counter; `done` receives the kernel's event. The launch takes the kernel's
// arguments as it is queued, so each launch has its own. The failed step otherwise.
std::optional<LaunchFailure> find_nonce(cl_command_queue queue, cl_kernel kernel,
                                        const LaunchBuffers& buffers, std::uint32_t store_capacity,
                                        std::uint64_t start_nonce, std::uint32_t data_len,
                                        std::size_t global, std::size_t local, cl_event* done);

}  // namespace tazmer::opencl
