/*
 * Opens one device for searching. It picks the platform, by the environment's name when overridden
 * and AMD's otherwise, then the device by index. It reads the device's name and compute-unit
 * count, then creates the context, a command queue, the program and the kernel. Each object goes
 * straight into an owning handle inside OpenedDevice, so a throw partway through releases what was
 * already made. Failed queries of optional values (name, compute units, group limit) keep defaults
 * instead of throwing.
 */
#include "opencl/device_setup.hpp"

#include <span>
#include <stdexcept>
#include <string_view>

#include "opencl/console.hpp"
#include "opencl/kernel/code_objects.hpp"
#include "opencl/kernel/opencl_kernel_source.hpp"
#include "opencl/opencl_setup.hpp"

namespace tazmer::opencl {
namespace {

constexpr char kKernelName[] = "d_find_nonce_opencl";

[[noreturn]] void step_failed(const std::string& step, cl_int status) {
    throw std::runtime_error(step + " failed: " + std::to_string(status));
}

ProgramSources program_sources(const PlatformChoice& choice) {
    // Code objects are AMDGPU machine code: another platform can only take the source.
    std::span<const CodeObject> code_objects;
    if (!choice.overridden) {
        code_objects = std::span<const CodeObject>(kCodeObjects, kCodeObjectCount);
    }
    return ProgramSources{code_objects, std::string_view(d_find_nonce_opencl_source)};
}

// Queried by size first: a name of any length is kept whole.
std::string device_name(const ClApi& api, cl_device_id device) {
    std::size_t size = 0;
    // A failed query or a zero size gives an empty name, which open_device still prints and keeps.
    if (api.get_device_info(device, CL_DEVICE_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
        return {};
    }
    std::string name(size, '\0');
    if (api.get_device_info(device, CL_DEVICE_NAME, size, name.data(), nullptr) != CL_SUCCESS) {
        return {};
    }
    // The reported size counts the terminating null; cutting at the first null keeps it out, e.g.
    // a size of 8 for "gfx1030" leaves 7 characters.
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    return name;
}

}  // namespace

OpenedDevice open_device(std::int32_t index, const PlatformChoice& choice, const ClApi& api) {
    const std::optional<cl_platform_id> platform =
        choice.overridden ? findPlatformByName(choice.platform_name, api)
                          : getAmdGpuPlatformId(api);
    if (!platform) {
        throw std::runtime_error(choice.overridden
                                     ? "No OpenCL platform named \"" + choice.platform_name +
                                           "\" found (set by " + kPlatformVariable + ")"
                                     : std::string("No AMD GPU Platform found"));
    }
    const std::optional<cl_device_id> chosen =
        getDeviceId(*platform, index, choice.device_type, api);
    if (!chosen) {
        throw std::runtime_error("No GPU Found Specified by Gpu Index (" + std::to_string(index) +
                                 ")");
    }

    OpenedDevice device;
    device.id = *chosen;
    device.name = device_name(api, device.id);
    console_print("Device Name: %s\n", device.name.c_str());
    cl_uint units = 0;
    // A failed query or a zero count keeps compute_units at its default of 1, so the launcher
    // always has at least one group per unit.
    if (api.get_device_info(device.id, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units,
                            nullptr) == CL_SUCCESS &&
        units > 0) {
        device.compute_units = units;
    }

    cl_int status = CL_SUCCESS;
    device.context.reset(api.create_context(nullptr, 1, &device.id, nullptr, nullptr, &status));
    if (!device.context || status != CL_SUCCESS) step_failed("clCreateContext", status);
    // A profiling queue is tried first; when it cannot be made, profiling is recorded as false and
    // a plain queue is tried, and set-up throws only when both fail.
    device.queue.reset(api.create_command_queue(device.context.get(), device.id,
                                                CL_QUEUE_PROFILING_ENABLE, &status));
    device.profiling = static_cast<bool>(device.queue);
    if (!device.queue) {
        // Launch times then come from the host's clock.
        device.queue.reset(api.create_command_queue(device.context.get(), device.id, 0, &status));
    }
    if (!device.queue) step_failed("clCreateCommandQueue", status);

    device.program.reset(CreateProgram(device.context.get(), device.id, device.name.c_str(),
                                       program_sources(choice), api));
    if (!device.program) {
        throw std::runtime_error("no program could be built for device " + device.name);
    }
    // status is checked as well as the handle, so a non-null kernel reported with an error still
    // fails the step.
    device.kernel.reset(api.create_kernel(device.program.get(), kKernelName, &status));
    if (!device.kernel || status != CL_SUCCESS) step_failed("clCreateKernel", status);
    std::size_t limit = 0;
    // Queried directly rather than through api; on failure kernel_group_limit stays 0, which
    // choose_local_size treats as no limit.
    if (clGetKernelWorkGroupInfo(device.kernel.get(), device.id, CL_KERNEL_WORK_GROUP_SIZE,
                                 sizeof limit, &limit, nullptr) == CL_SUCCESS) {
        device.kernel_group_limit = limit;
    }
    return device;
}

}  // namespace tazmer::opencl
