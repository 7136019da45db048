/*
 * Finds OpenCL platforms and devices and builds the device program, with every driver call going
 * through the passed ClApi. Platform and device lists come from the two-step query: ask for the
 * count, then fill a vector of that size. ordered_devices fixes the device numbering that
 * getDeviceId indexes into, and Getgpunum prints every platform while counting the devices of the
 * chosen one. CreateProgram picks a prebuilt code object through find_code_object, otherwise
 * compiles the carried source, and releases the program whenever its build fails.
 */
#include "opencl/opencl_setup.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "opencl/console.hpp"
#include "opencl/pci_address.hpp"

namespace tazmer::opencl {
namespace {

// A platform string longer than this makes the info query fail rather than arrive cut short, and
// platform_text then hands back an empty string.
constexpr std::size_t kInfoBufferSize = 500;
// Only programs built from source get options; code objects are built with none.
constexpr char kSourceBuildOptions[] = "-cl-std=CL2.0";

std::vector<cl_platform_id> list_platforms(const ClApi& api) {
    cl_uint count = 0;
    // A failed count and a count of 0 both give an empty list, so callers need no error path of
    // their own.
    if (api.get_platform_ids(0, nullptr, &count) != CL_SUCCESS || count == 0) {
        return {};
    }
    std::vector<cl_platform_id> platforms(count);
    if (api.get_platform_ids(count, platforms.data(), nullptr) != CL_SUCCESS) {
        return {};
    }
    return platforms;
}

std::array<char, kInfoBufferSize> platform_text(const ClApi& api, cl_platform_id platform,
                                                cl_platform_info what) {
    std::array<char, kInfoBufferSize> text{};
    if (api.get_platform_info(platform, what, text.size(), text.data(), nullptr) != CL_SUCCESS) {
        text.fill('\0');
    }
    // Forces a terminator even when the driver filled all 500 bytes, so text.data() is always a C
    // string.
    text.back() = '\0';
    return text;
}

// A platform without devices of the type answers CL_DEVICE_NOT_FOUND: that is a count
// of 0, not a failure.
std::optional<cl_uint> count_devices(const ClApi& api, cl_platform_id platform, cl_device_type type,
                                     cl_int* failure = nullptr) {
    cl_uint count = 0;
    const cl_int status = api.get_device_ids(platform, type, 0, nullptr, &count);
    // The raw status is handed out before CL_DEVICE_NOT_FOUND is turned into 0, so a caller that
    // logs a failure sees the driver's own code.
    if (failure != nullptr) *failure = status;
    if (status == CL_DEVICE_NOT_FOUND) {
        return 0;
    }
    if (status != CL_SUCCESS) {
        return std::nullopt;
    }
    return count;
}

void print_build_log(const ClApi& api, cl_program program, cl_device_id device) {
    std::size_t size = 0;
    std::string log;
    // The log size is asked first; when that query or the fetch fails, an empty log is printed in
    // its place.
    if (api.get_program_build_info(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) ==
            CL_SUCCESS &&
        size > 0) {
        log.resize(size);
        if (api.get_program_build_info(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(),
                                       nullptr) != CL_SUCCESS) {
            log.clear();
        }
    }
    console_print("\n%s\n", log.c_str());
}

// Takes ownership of `program`: on success it goes back to the caller, on failure it is released
// here and null is returned, so the caller must not release it again.
cl_program build_or_release(const ClApi& api, cl_program program, cl_device_id device,
                            const char* options) {
    const cl_int status = api.build_program(program, 1, &device, options, nullptr, nullptr);
    if (status != CL_SUCCESS) {
        console_print("clBuild failed:%d\n", status);
        print_build_log(api, program, device);
        api.release_program(program);
        return nullptr;
    }
    return program;
}

}  // namespace

std::optional<cl_platform_id> findPlatformByName(std::string_view name, const ClApi& api) {
    for (cl_platform_id platform : list_platforms(api)) {
        const auto text = platform_text(api, platform, CL_PLATFORM_NAME);
        if (std::string_view(text.data()) == name) {
            return platform;
        }
    }
    return std::nullopt;
}

std::optional<cl_platform_id> getAmdGpuPlatformId(const ClApi& api) {
    return findPlatformByName(kAmdPlatformName, api);
}

std::vector<cl_device_id> ordered_devices(cl_platform_id platform, cl_device_type type,
                                          const ClApi& api) {
    const std::optional<cl_uint> count = count_devices(api, platform, type);
    if (!count || *count == 0) {
        return {};
    }
    std::vector<cl_device_id> devices(*count);
    if (api.get_device_ids(platform, type, *count, devices.data(), nullptr) != CL_SUCCESS) {
        return {};
    }
    struct Placed {
        cl_device_id id;
        std::optional<PciAddress> address;
    };
    std::vector<Placed> placed;
    placed.reserve(devices.size());
    for (cl_device_id device : devices) {
        placed.push_back(Placed{device, query_pci_address(device, api)});
    }
    // Devices with an address go first, in address order; stable_sort keeps the driver's order
    // among equal addresses and among devices with none. Example: the driver lists A (no address),
    // B at 0000:03:00.0 and C at 0000:01:00.0; the result is C, B, A.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        if (a.address && b.address) return *a.address < *b.address;
        return a.address.has_value() && !b.address.has_value();
    });
    for (std::size_t i = 0; i < placed.size(); ++i) {
        devices[i] = placed[i].id;
    }
    return devices;
}

std::optional<cl_device_id> getDeviceId(cl_platform_id platform, std::int32_t index,
                                        cl_device_type type, const ClApi& api) {
    const std::vector<cl_device_id> devices = ordered_devices(platform, type, api);
    // Each call queries and sorts the devices again. An index of -3 reads as 0, the first device;
    // one at or past the device count gives nothing.
    const auto position = static_cast<std::size_t>(index < 0 ? 0 : index);
    if (position >= devices.size()) {
        return std::nullopt;
    }
    return devices[position];
}

void Getgpunum(std::int32_t* count, const PlatformChoice& choice, const ClApi& api) {
    cl_uint platform_count = 0;
    // A failed platform count is reported and then treated as no platforms, which ends with *count
    // set to 0.
    const cl_int status = api.get_platform_ids(0, nullptr, &platform_count);
    if (status != CL_SUCCESS) {
        console_print("Error:Failure in clGetPlatformIDs,error code=%d\n", status);
        platform_count = 0;
    } else {
        console_print("Number of Platforms on this Node: %d\n\n", static_cast<int>(platform_count));
    }

    std::vector<cl_platform_id> platforms(platform_count);
    if (platform_count == 0 ||
        api.get_platform_ids(platform_count, platforms.data(), nullptr) != CL_SUCCESS) {
        platforms.clear();
    }

    // The count is that of the platform the engines will open devices on: another
    // platform listed after it must not decide how many workers start.
    std::optional<cl_uint> chosen_device_count;
    for (std::size_t i = 0; i < platforms.size(); ++i) {
        const auto name = platform_text(api, platforms[i], CL_PLATFORM_NAME);
        const auto version = platform_text(api, platforms[i], CL_PLATFORM_VERSION);
        console_print("Platform Information on %d Platform\n", static_cast<int>(i + 1));
        console_print("\tCL_PLATFORM_NAME = %s\n", name.data());
        console_print("\tCL_PLATFORM_VERSION = %s\n", version.data());
        cl_int query_status = CL_SUCCESS;
        const std::optional<cl_uint> gpus =
            count_devices(api, platforms[i], CL_DEVICE_TYPE_GPU, &query_status);
        if (!gpus) {
            // One broken driver must not hide the GPUs of the others.
            LOG(WARNING) << "OpenCL platform " << i + 1 << " (" << name.data()
                         << ") skipped: clGetDeviceIDs failed with " << query_status;
            continue;
        }
        console_print("\t%d GPU devices found\n", static_cast<int>(*gpus));
        // Only the first platform with the chosen name that answered its GPU query sets the count,
        // so a later platform of that name can still set it. The GPU count is reused when GPUs are
        // the chosen type; for any other type the platform is asked again, and a failure there
        // counts as 0 devices, not a missing platform.
        if (!chosen_device_count && std::string_view(name.data()) == choice.platform_name) {
            chosen_device_count = choice.device_type == CL_DEVICE_TYPE_GPU
                                      ? gpus
                                      : count_devices(api, platforms[i], choice.device_type);
            if (!chosen_device_count) chosen_device_count = 0;
        }
    }

    // Without an override a missing platform quietly gives 0; with one, the missing name is
    // reported.
    if (!choice.overridden) {
        *count = static_cast<std::int32_t>(chosen_device_count.value_or(0));
        return;
    }
    if (!chosen_device_count) {
        console_print("No platform named \"%s\" (set by %s)\n", choice.platform_name.c_str(),
                      kPlatformVariable);
        *count = 0;
        return;
    }
    console_print("Using platform \"%s\" (set by %s): %d devices of any type\n",
                  choice.platform_name.c_str(), kPlatformVariable,
                  static_cast<int>(*chosen_device_count));
    *count = static_cast<std::int32_t>(*chosen_device_count);
}

const CodeObject* find_code_object(std::span<const CodeObject> code_objects,
                                   std::string_view device_name) {
    const auto match = [&](std::string_view name) -> const CodeObject* {
        const CodeObject* found = nullptr;
        // The loop runs to the end, so when two code objects share a device name the later one
        // wins.
        for (const CodeObject& object : code_objects) {
            if (name == object.device_name) {
                found = &object;
            }
        }
        return found;
    };
    if (const CodeObject* exact = match(device_name)) {
        return exact;
    }
    // Only the text before the first colon is tried: "gfx90a:sramecc+:xnack-" falls back to
    // "gfx90a"; a name without a colon gets no second try.
    const std::size_t colon = device_name.find(':');
    return colon == std::string_view::npos ? nullptr : match(device_name.substr(0, colon));
}

cl_program CreateProgram(cl_context context, cl_device_id device, const char* device_name,
                         const ProgramSources& sources, const ClApi& api) {
    if (const CodeObject* object = find_code_object(sources.code_objects, device_name)) {
        // The binary call takes arrays of lengths and images, one entry per device; these locals
        // serve as the one-element arrays for the single device.
        const std::size_t length = object->length;
        const unsigned char* image = object->image;
        cl_program program =
            api.create_program_with_binary(context, 1, &device, &length, &image, nullptr, nullptr);
        if (program == nullptr) {
            console_print("Failed to create CL program. ");
            return nullptr;
        }
        // A failed build of a matching code object returns null; it does not fall back to the
        // source.
        return build_or_release(api, program, device, nullptr);
    }

    if (sources.source.empty()) {
        console_print("Failed to create CL program. ");
        return nullptr;
    }
    console_print("No code object for device %s: building the program from OpenCL C source\n",
                  device_name);
    const char* text = sources.source.data();
    const std::size_t length = sources.source.size();
    cl_int status = CL_SUCCESS;
    // Passing the length means the source text needs no terminator.
    cl_program program = api.create_program_with_source(context, 1, &text, &length, &status);
    if (program == nullptr) {
        console_print("Failed to create CL program. ");
        return nullptr;
    }
    return build_or_release(api, program, device, kSourceBuildOptions);
}

}  // namespace tazmer::opencl
