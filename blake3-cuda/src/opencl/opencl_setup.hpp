#pragma once
// Platform, device and program selection for the OpenCL engine. Diagnostics are printed
// on the engine's console (standard error); nothing here ends the process.

#include <CL/cl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "opencl/cl_api.hpp"
#include "opencl/kernel/code_objects.hpp"
#include "opencl/platform_choice.hpp"

namespace tazmer::opencl {

// Where a device program can come from: prebuilt code objects matched by device name,
// and the OpenCL C source they were compiled from, built at run time when none matches.
struct ProgramSources {
    std::span<const CodeObject> code_objects;
    std::string_view source;
};

// The first platform whose CL_PLATFORM_NAME equals `name` exactly (a longer name does
// not match).
std::optional<cl_platform_id> findPlatformByName(std::string_view name,
                                                 const ClApi& api = real_cl_api());
std::optional<cl_platform_id> getAmdGpuPlatformId(const ClApi& api = real_cl_api());

// The platform's devices of `type` in the engine's numbering: those whose PCI address the
// driver reports in address order, so GPU numbers follow the slots whatever order the
// driver enumerates them in, then those without one in the platform's order. Empty when
// the platform has none or the query fails.
std::vector<cl_device_id> ordered_devices(cl_platform_id platform, cl_device_type type,
                                          const ClApi& api = real_cl_api());

// Device number `index` (negative counts as 0) of ordered_devices.
std::optional<cl_device_id> getDeviceId(cl_platform_id platform, std::int32_t index,
                                        cl_device_type type = CL_DEVICE_TYPE_GPU,
                                        const ClApi& api = real_cl_api());

// Prints the inventory of every platform and stores in *count the number of devices the
// engines can open: the chosen platform's (the first of that name) devices of the chosen
// type; 0 when that platform is missing. A platform whose device query fails is skipped
// with a warning in the log.
void Getgpunum(std::int32_t* count, const PlatformChoice& choice = amd_platform_choice(),
               const ClApi& api = real_cl_api());

// The code object for a device name: an exact match, or else the match of the name
// without its feature suffix ("gfx90c:xnack-" loads "gfx90c"). Null when none fits.
const CodeObject* find_code_object(std::span<const CodeObject> code_objects,
                                   std::string_view device_name);

// A built program for the device, or null. Code objects come first; a device that matches
// none gets the program built from source.
cl_program CreateProgram(cl_context context, cl_device_id device, const char* device_name,
                         const ProgramSources& sources, const ClApi& api = real_cl_api());

}  // namespace tazmer::opencl
