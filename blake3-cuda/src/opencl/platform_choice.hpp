#pragma once
// Which OpenCL platform and device type an engine accepts. Normally the AMD platform's
// GPUs with the carried code objects; TAZMER_OPENCL_PLATFORM names another platform
// (for instance PoCL on a machine without a GPU), whose devices of any type are then
// used with the program built from the carried OpenCL C source.

#include <CL/cl.h>

#include <cstdint>
#include <string>

namespace tazmer::opencl {

inline constexpr char kAmdPlatformName[] = "AMD Accelerated Parallel Processing";
inline constexpr char kPlatformVariable[] = "TAZMER_OPENCL_PLATFORM";
inline constexpr char kGroupsVariable[] = "TAZMER_OPENCL_GROUPS";

struct PlatformChoice {
    std::string platform_name = kAmdPlatformName;
    cl_device_type device_type = CL_DEVICE_TYPE_GPU;
    // True when the platform was named through the environment: any device type is
    // accepted and the program always comes from source.
    bool overridden = false;
};

PlatformChoice amd_platform_choice();
PlatformChoice platform_choice_from_environment();

// Work groups per launch: TAZMER_OPENCL_GROUPS when it holds a whole number from 1 to
// `fallback`, else `fallback` (an unusable value is reported on standard output).
std::uint32_t work_group_count_from_environment(std::uint32_t fallback);

}  // namespace tazmer::opencl
