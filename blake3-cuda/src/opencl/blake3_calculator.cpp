#include "opencl/blake3_calculator.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/process_exit.hpp"
#include "opencl/console.hpp"
#include "opencl/kernel/code_objects.hpp"
#include "opencl/kernel/opencl_kernel_source.hpp"
#include "opencl/opencl_setup.hpp"

namespace tazmer::opencl {
namespace {

constexpr char kKernelName[] = "d_find_nonce_opencl";
// A failed launch is retried after this pause, so a failure that persists neither spins a
// core nor floods the output before the search gives up.
constexpr auto kFailedLaunchPause = std::chrono::milliseconds(100);

[[noreturn]] void end_process() {
    engine::end_process(1);
}

std::string failed_step(const char* step, cl_int status) {
    return std::string(step) + " failed:" + std::to_string(status);
}

template <typename Value>
cl_int set_arg(cl_kernel kernel, cl_uint index, const Value& value) {
    return clSetKernelArg(kernel, index, sizeof(Value), &value);
}

ProgramSources program_sources(const PlatformChoice& choice) {
    // Code objects are AMDGPU machine code: another platform can only take the source.
    std::span<const CodeObject> code_objects;
    if (!choice.overridden) {
        code_objects = std::span<const CodeObject>(kCodeObjects, kCodeObjectCount);
    }
    return ProgramSources{code_objects, std::string_view(d_find_nonce_opencl_source)};
}

}  // namespace

bool CreateMemObjects(cl_context context, InputBuffers& buffers,
                      const std::array<std::uint8_t, kChunkDataBytes>& chunk_data,
                      const std::uint8_t* target) {
    cl_int status = CL_SUCCESS;
    // The runtime copies the host bytes at creation, so neither source has to outlive
    // this call.
    buffers.first.reset(clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                       chunk_data.size(),
                                       const_cast<std::uint8_t*>(chunk_data.data()), &status));
    if (status < 0) {
        buffers.first.reset();
        console_print("clCreateBuffer CHUNK_DATA Fail,err=%d\n", status);
        return false;
    }
    if (target != nullptr) {
        buffers.second.reset(clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                            kTargetBytes, const_cast<std::uint8_t*>(target),
                                            &status));
        if (status < 0) {
            buffers.second.reset();
            console_print("clCreateBuffer TARGET Fail,err=%d\n", status);
            return false;
        }
    }
    return true;
}

bool prepare(const std::uint8_t* data, std::uint32_t data_len, const std::uint8_t* target,
             cl_context context, InputBuffers& buffers) {
    // The kernel reads whole 64-byte blocks: the zeros after the tail are its padding.
    std::array<std::uint8_t, kChunkDataBytes> chunk_data{};
    if (data_len > 0) {
        std::memcpy(chunk_data.data(), data, data_len);
    }
    return CreateMemObjects(context, buffers, chunk_data, target);
}

Blake3Calculator::Blake3Calculator(std::uint32_t work_group_size, std::uint32_t work_group_count,
                                   std::uint64_t nonces_per_item, std::int32_t device,
                                   const PlatformChoice& choice)
    : work_group_size(work_group_size),
      work_group_count(work_group_count),
      nonces_per_item(nonces_per_item),
      device(device),
      lifecycle("opencl device " + std::to_string(device)) {
    std::optional<cl_platform_id> platform;
    if (choice.overridden) {
        platform = findPlatformByName(choice.platform_name);
        if (!platform) {
            console_print("Error: No OpenCL platform named \"%s\" found (set by %s).\n",
                          choice.platform_name.c_str(), kPlatformVariable);
            end_process();
        }
    } else {
        platform = getAmdGpuPlatformId();
        if (!platform) {
            console_print("Error: No AMD GPU Platform found.");
            end_process();
        }
    }

    const std::optional<cl_device_id> chosen = getDeviceId(*platform, device, choice.device_type);
    if (!chosen) {
        console_print("Error: No GPU Found Specified by Gpu Index (%d)", device);
        end_process();
    }
    device_id = *chosen;

    // Queried by size first: a name longer than the field is cut rather than lost.
    std::size_t name_size = 0;
    if (clGetDeviceInfo(device_id, CL_DEVICE_NAME, 0, nullptr, &name_size) == CL_SUCCESS &&
        name_size > 0) {
        std::string full(name_size, '\0');
        if (clGetDeviceInfo(device_id, CL_DEVICE_NAME, name_size, full.data(), nullptr) ==
            CL_SUCCESS) {
            std::strncpy(device_name.data(), full.c_str(), device_name.size() - 1);
        }
    }
    console_print("Device Name: %s\n", device_name.data());

    cl_int status = CL_SUCCESS;
    context.reset(clCreateContext(nullptr, 1, &device_id, nullptr, nullptr, &status));
    if (status < 0) {
        console_print("clCreateContext Fail,ret =%d\n", status);
        end_process();
    }

    queue.reset(clCreateCommandQueue(context.get(), device_id, 0, &status));
    if (!queue) {
        console_print("clCreateCommandQueue Fail,err=%d\n", status);
        end_process();
    }
    nonce_store.reset(clCreateBuffer(context.get(), CL_MEM_WRITE_ONLY,
                                     kNonceCapacity * sizeof(cl_ulong), nullptr, &status));
    if (status < 0) {
        console_print("clCreateBuffer nonce_store Fail,err=%d\n", status);
        end_process();
    }
    // Read-write: the kernel's atomic add reads the counter as well as writing it.
    nonce_count.reset(
        clCreateBuffer(context.get(), CL_MEM_READ_WRITE, sizeof(cl_uint), nullptr, &status));
    if (status < 0) {
        console_print("clCreateBuffer nonce_count Fail,err=%d\n", status);
        end_process();
    }

    program.reset(
        CreateProgram(context.get(), device_id, device_name.data(), program_sources(choice)));
    kernel.reset(clCreateKernel(program.get(), kKernelName, &status));
    if (status != CL_SUCCESS) {
        console_print("clCreateKernel failed: %x\n", static_cast<unsigned>(status));
        end_process();
    }

    const cl_mem store = nonce_store.get();
    const cl_mem counter = nonce_count.get();
    const cl_uint capacity = kNonceCapacity;
    if (set_arg(kernel.get(), 0, store) != CL_SUCCESS ||
        set_arg(kernel.get(), 1, counter) != CL_SUCCESS ||
        set_arg(kernel.get(), 2, capacity) != CL_SUCCESS) {
        console_print("clSetKernelArg failed for %s\n", kKernelName);
        end_process();
    }
}

std::uint64_t Blake3Calculator::find_nonce_async(std::uint64_t start_nonce,
                                                 std::uint64_t end_nonce) {
    return lifecycle.begin(start_nonce, end_nonce, [this] { run_launches(); });
}

std::optional<std::string> Blake3Calculator::use_job(const engine::SearchJob& job) {
    InputBuffers buffers;
    std::array<std::uint8_t, kChunkDataBytes> chunk{};
    std::memcpy(chunk.data(), job.chunk.data(), chunk.size());
    if (!CreateMemObjects(context.get(), buffers, chunk, job.target.data())) {
        return std::string("clCreateBuffer for the job's inputs failed");
    }
    chunk_data_buffer = std::move(buffers.first);
    target_buffer = std::move(buffers.second);
    const cl_uint message_len = job.tail_len + 8;
    const cl_mem chunk_data = chunk_data_buffer.get();
    const cl_mem target = target_buffer.get();
    const bool inputs_set = set_arg(kernel.get(), 4, message_len) == CL_SUCCESS &&
                            set_arg(kernel.get(), 5, chunk_data) == CL_SUCCESS &&
                            set_arg(kernel.get(), 6, target) == CL_SUCCESS;
    if (!inputs_set) return std::string("clSetKernelArg failed for the job's inputs");
    return std::nullopt;
}

void Blake3Calculator::run_launches() {
    int failed_in_a_row = 0;
    const engine::SearchJob* current_job = nullptr;
    while (auto slice = lifecycle.next_launch(launch_coverage())) {
        CompletedJob job;
        std::optional<std::string> failure;
        if (slice->job.get() != current_job) {
            failure = use_job(*slice->job);
            if (!failure) current_job = slice->job.get();
        }
        if (!failure) failure = launch(*slice, job);
        if (failure) {
            console_print("%s\n", failure->c_str());
            if (++failed_in_a_row >= engine::kMaxFailedLaunchesInARow) {
                throw std::runtime_error(std::to_string(failed_in_a_row) +
                                         " launches failed in a row, the last with " + *failure);
            }
            // An empty record wakes the caller, so it can run its commands between retries.
            CompletedJob empty;
            empty.search = slice->search;
            lifecycle.push(std::move(empty));
            std::this_thread::sleep_for(kFailedLaunchPause);
            continue;
        }
        failed_in_a_row = 0;
        lifecycle.push(std::move(job));
    }
}

std::optional<std::string> Blake3Calculator::launch(const engine::LaunchSlice& slice,
                                                    CompletedJob& job) {
    cl_command_queue q = queue.get();
    const cl_uint zero = 0;
    cl_int status = clEnqueueWriteBuffer(q, nonce_count.get(), CL_TRUE, 0, sizeof(zero), &zero, 0,
                                         nullptr, nullptr);
    if (status != CL_SUCCESS) return failed_step("clEnqueueWriteBuffer nonce_count", status);
    // Without the new start nonce the launch would search the previous range again and
    // submit its shares twice.
    const cl_ulong start = slice.first;
    status = set_arg(kernel.get(), 3, start);
    if (status != CL_SUCCESS) return failed_step("clSetKernelArg start_nonce", status);

    const std::size_t global_size = std::size_t{work_group_size} * work_group_count;
    const std::size_t local_size = work_group_size;
    status = clEnqueueNDRangeKernel(q, kernel.get(), 1, nullptr, &global_size, &local_size, 0,
                                    nullptr, nullptr);
    if (status != CL_SUCCESS) return failed_step("clEnqueueNDRangeKernel", status);
    // A faulted launch shows here; counting it would report nonces never searched.
    status = clFinish(q);
    if (status != CL_SUCCESS) return failed_step("clFinish", status);

    cl_uint count = 0;
    status = clEnqueueReadBuffer(q, nonce_count.get(), CL_TRUE, 0, sizeof(count), &count, 0,
                                 nullptr, nullptr);
    if (status != CL_SUCCESS) return failed_step("clEnqueueReadBuffer nonce_count", status);
    std::vector<cl_ulong> store(std::min<cl_uint>(count, kNonceCapacity));
    if (!store.empty()) {
        status =
            clEnqueueReadBuffer(q, nonce_store.get(), CL_TRUE, 0, store.size() * sizeof(cl_ulong),
                                store.data(), 0, nullptr, nullptr);
        if (status != CL_SUCCESS) return failed_step("clEnqueueReadBuffer nonce_store", status);
    }
    static_assert(sizeof(cl_ulong) == sizeof(std::uint64_t));
    job = engine::launch_record(slice, reinterpret_cast<const std::uint64_t*>(store.data()), count,
                                kNonceCapacity);
    return std::nullopt;
}

}  // namespace tazmer::opencl
