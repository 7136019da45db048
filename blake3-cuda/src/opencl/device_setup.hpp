#pragma once
// Opening one OpenCL device for searching: platform and device choice, context, queue,
// program and kernel. A step that fails throws, naming the step, so one device that cannot
// start leaves the other devices of the process mining.

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "opencl/cl_api.hpp"
#include "opencl/cl_handles.hpp"
#include "opencl/platform_choice.hpp"

namespace tazmer::opencl {

// Everything a search needs of an opened device, released in reverse order of creation.
struct OpenedDevice {
    cl_device_id id = nullptr;
    std::string name;
    cl_uint compute_units = 1;
    // Work items per group the built kernel accepts on this device; 0 when not reported.
    std::size_t kernel_group_limit = 0;
    // The queue timestamps each command, so launch times are the device's own.
    bool profiling = false;
    ContextHandle context;
    QueueHandle queue;
    ProgramHandle program;
    KernelHandle kernel;
};

// Opens device `index` of the chosen platform and builds its program. Throws
// std::runtime_error naming the step that failed.
OpenedDevice open_device(std::int32_t index, const PlatformChoice& choice,
                         const ClApi& api = real_cl_api());

}  // namespace tazmer::opencl
