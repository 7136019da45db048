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

// Work groups per launch fixed by TAZMER_OPENCL_GROUPS, a whole number from 1 to `most`;
// 0 (launches sized by the engine) when unset or unusable (reported on the console).
std::uint32_t fixed_work_groups_from_environment(std::uint32_t most);

}  // namespace tazmer::opencl
