#pragma once
// Which OpenCL platform and device type an engine accepts. Normally the AMD platform's
// GPUs with the carried code objects; TAZMER_OPENCL_PLATFORM names another platform
// (for instance PoCL on a machine without a GPU), whose devices of any type are then
// used with the program built from the carried OpenCL C source.

#include <CL/cl.h>

#include <string>

namespace tazmer::opencl {

inline constexpr char kAmdPlatformName[] = "AMD Accelerated Parallel Processing";
inline constexpr char kPlatformVariable[] = "TAZMER_OPENCL_PLATFORM";

struct PlatformChoice {
    std::string platform_name = kAmdPlatformName;
    cl_device_type device_type = CL_DEVICE_TYPE_GPU;
    // True when the platform was named through the environment: any device type is
    // accepted and the program always comes from source.
    bool overridden = false;
};

PlatformChoice amd_platform_choice();
PlatformChoice platform_choice_from_environment();

}  // namespace tazmer::opencl
