#include "opencl/platform_choice.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "opencl/console.hpp"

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

std::uint32_t work_group_count_from_environment(std::uint32_t fallback) {
    const char* text = std::getenv(kGroupsVariable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    const std::string_view view(text);
    std::uint32_t groups = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), groups);
    if (error != std::errc{} || end != view.data() + view.size() || groups == 0 ||
        groups > fallback) {
        console_print("Ignoring %s=%s: expected a whole number from 1 to %u\n", kGroupsVariable,
                      text, fallback);
        return fallback;
    }
    return groups;
}

}  // namespace tazmer::opencl
