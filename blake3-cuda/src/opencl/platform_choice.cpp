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

std::uint32_t fixed_work_groups_from_environment(std::uint32_t most) {
    const char* text = std::getenv(kGroupsVariable);
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    const std::string_view view(text);
    std::uint32_t groups = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), groups);
    if (error != std::errc{} || end != view.data() + view.size() || groups == 0 || groups > most) {
        console_print("Ignoring %s=%s: expected a whole number from 1 to %u\n", kGroupsVariable,
                      text, most);
        return 0;
    }
    return groups;
}

}  // namespace tazmer::opencl
