/*
 * Turns the device's limits and any environment override into launch geometry, then binds the
 * kernel's seven arguments and queues one one-dimensional range. launch_unit_for chooses the
 * work-group size and the number of groups in one unit. fixed_work_groups_from_environment
 * supplies the optional fixed group count. find_nonce is called once for each launch, with buffers
 * the caller owns.
 */
#include "opencl/launcher.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "opencl/console.hpp"
#include "opencl/kernel/kernel_geometry.hpp"

namespace tazmer::opencl {
namespace {

template <typename Value>
cl_int set_arg(cl_kernel kernel, cl_uint index, const Value& value) {
    return clSetKernelArg(kernel, index, sizeof(Value), &value);
}

std::size_t choose_local_size(const LaunchGeometry& geometry, const OpenedDevice& device) {
    // An explicit work-group size wins; otherwise 256 capped by the device, e.g. a reported limit
    // of 128 gives 128.
    if (geometry.work_group_size != 0) return geometry.work_group_size;
    std::size_t size = kWorkGroupSize;
    if (device.kernel_group_limit != 0) size = std::min(size, device.kernel_group_limit);
    return size;
}

std::uint64_t choose_unit_groups(const LaunchGeometry& geometry, const OpenedDevice& device) {
    if (geometry.fixed_groups != 0) return geometry.fixed_groups;
    // One group per compute unit, capped so a launch stays within kMaxWorkGroupCount groups.
    return std::min<std::uint64_t>(device.compute_units, kMaxWorkGroupCount);
}

}  // namespace

std::uint32_t fixed_work_groups_from_environment(std::uint32_t most) {
    const char* text = std::getenv(kGroupsVariable);
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    const std::string_view view(text);
    std::uint32_t groups = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), groups);
    // Rejects partial parses such as "12x", zero, and anything above most; every rejection is
    // reported and treated as unset.
    if (error != std::errc{} || end != view.data() + view.size() || groups == 0 || groups > most) {
        console_print("Ignoring %s=%s: expected a whole number from 1 to %u\n", kGroupsVariable,
                      text, most);
        return 0;
    }
    return groups;
}

LaunchUnit launch_unit_for(const LaunchGeometry& geometry, const OpenedDevice& device) {
    LaunchUnit unit;
    unit.local_size = choose_local_size(geometry, device);
    unit.groups = choose_unit_groups(geometry, device);
    // For example, 60 groups of 256 items at 32 nonces each give 491,520 nonces per unit.
    unit.nonces = unit.groups * unit.local_size * kNoncesPerItem;
    // A fixed group count allows exactly one unit per launch; otherwise units may grow up to the
    // group ceiling, e.g. 1,048,576 / 60 = 17,476 units.
    unit.max_units = geometry.fixed_groups != 0 ? 1 : kMaxWorkGroupCount / unit.groups;
    return unit;
}

std::optional<LaunchFailure> find_nonce(cl_command_queue queue, cl_kernel kernel,
                                        const LaunchBuffers& buffers, std::uint32_t store_capacity,
                                        std::uint64_t start_nonce, std::uint32_t data_len,
                                        std::size_t global, std::size_t local, cl_event* done) {
    const cl_uint capacity_arg = store_capacity;
    // Without the new start nonce the launch would search the previous range again and
    // submit its shares twice.
    const cl_ulong start_arg = start_nonce;
    const cl_uint message_len = data_len + 8;
    cl_int status = set_arg(kernel, 0, buffers.store);
    if (status == CL_SUCCESS) status = set_arg(kernel, 1, buffers.counter);
    if (status == CL_SUCCESS) status = set_arg(kernel, 2, capacity_arg);
    if (status == CL_SUCCESS) status = set_arg(kernel, 3, start_arg);
    if (status == CL_SUCCESS) status = set_arg(kernel, 4, message_len);
    if (status == CL_SUCCESS) status = set_arg(kernel, 5, buffers.chunk);
    if (status == CL_SUCCESS) status = set_arg(kernel, 6, buffers.target);
    // The setting stops at the first argument that fails, and the failure names only the step, not
    // which argument index it was.
    if (status != CL_SUCCESS) return LaunchFailure{"clSetKernelArg", status};

    status = clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, done);
    if (status != CL_SUCCESS) return LaunchFailure{"clEnqueueNDRangeKernel", status};
    return std::nullopt;
}

}  // namespace tazmer::opencl
