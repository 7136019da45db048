/*
 * Builds the platform choice: the AMD GPU default, or, when TAZMER_OPENCL_PLATFORM is set to a
 * non-empty name, that platform with any device type, marked as overridden.
 */
#include "opencl/platform_choice.hpp"

#include <cstdlib>

namespace tazmer::opencl {

PlatformChoice amd_platform_choice() {
    return PlatformChoice{};
}

PlatformChoice platform_choice_from_environment() {
    const char* name = std::getenv(kPlatformVariable);
    if (name == nullptr || *name == '\0') {
        return amd_platform_choice();
    }
    return PlatformChoice{name, CL_DEVICE_TYPE_ALL, true};
}

}  // namespace tazmer::opencl
