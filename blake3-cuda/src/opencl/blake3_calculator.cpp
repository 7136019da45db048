#include "opencl/blake3_calculator.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "opencl/console.hpp"
#include "opencl/kernel/code_objects.hpp"
#include "opencl/kernel/opencl_kernel_source.hpp"
#include "opencl/opencl_setup.hpp"

namespace tazmer::opencl {
namespace {

constexpr char kKernelName[] = "d_find_nonce_opencl";
constexpr std::size_t kQueueCount = 1;
// A failed enqueue is retried; the pause keeps a persistent failure from spinning a core
// and flooding the output until the search is stopped.
constexpr auto kEnqueueRetryPause = std::chrono::milliseconds(100);

[[noreturn]] void end_process() {
    std::fflush(stdout);
    std::exit(1);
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
      device(device) {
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

    for (std::size_t q = 0; q < kQueueCount; ++q) {
        queues.emplace_back(clCreateCommandQueue(context.get(), device_id, 0, &status));
        if (!queues.back()) {
            console_print("clCreateCommandQueue Fail,err=%d\n", status);
            end_process();
        }
        nonce_stores.emplace_back(clCreateBuffer(
            context.get(), CL_MEM_WRITE_ONLY, kNonceCapacity * sizeof(cl_ulong), nullptr, &status));
        if (status < 0) {
            console_print("clCreateBuffer nonce_store Fail,err=%d\n", status);
            end_process();
        }
        // Read-write: the kernel's atomic add reads the counter as well as writing it.
        nonce_counts.emplace_back(
            clCreateBuffer(context.get(), CL_MEM_READ_WRITE, sizeof(cl_uint), nullptr, &status));
        if (status < 0) {
            console_print("clCreateBuffer nonce_count Fail,err=%d\n", status);
            end_process();
        }
    }

    program.reset(
        CreateProgram(context.get(), device_id, device_name.data(), program_sources(choice)));
    kernel.reset(clCreateKernel(program.get(), kKernelName, &status));
    if (status != CL_SUCCESS) {
        console_print("clCreateKernel failed: %x\n", static_cast<unsigned>(status));
        end_process();
    }

    const cl_mem first_store = nonce_stores.front().get();
    const cl_uint capacity = kNonceCapacity;
    if (set_arg(kernel.get(), 0, first_store) != CL_SUCCESS ||
        set_arg(kernel.get(), 2, capacity) != CL_SUCCESS) {
        console_print("clSetKernelArg failed for %s\n", kKernelName);
        end_process();
    }
}

void Blake3Calculator::prepare_data(const std::uint8_t* data, std::uint32_t data_len,
                                    const std::uint8_t* target) {
    const auto refuse = [this](const std::string& reason) {
        // The previous job's buffers go too, so the next search cannot run stale work.
        chunk_data_buffer.reset();
        target_buffer.reset();
        this->data_len = 0;
        throw std::invalid_argument(reason);
    };
    if (data_len > kMaxTailBytes) {
        refuse("header tail of " + std::to_string(data_len) + " bytes exceeds the " +
               std::to_string(kMaxTailBytes) + " bytes the kernel hashes");
    }
    if (data == nullptr && data_len > 0) {
        refuse("no header tail bytes given");
    }
    InputBuffers buffers;
    if (!prepare(data, data_len, target, context.get(), buffers)) {
        console_print("CreateMemObjects failed");
    }
    this->data_len = data_len;
    chunk_data_buffer = std::move(buffers.first);
    target_buffer = std::move(buffers.second);
}

void Blake3Calculator::find_nonce_async(std::uint64_t start_nonce, std::uint64_t end_nonce) {
    state_machine.start();
    begin_new_search();

    if (!chunk_data_buffer || !target_buffer) {
        console_print("No input buffers for this job: the search ends without launching\n");
        end_search_without_launching();
        return;
    }
    const cl_uint message_len = data_len + 8;
    const cl_mem chunk_data = chunk_data_buffer.get();
    const cl_mem target = target_buffer.get();
    const bool inputs_set = set_arg(kernel.get(), 4, message_len) == CL_SUCCESS &&
                            set_arg(kernel.get(), 5, chunk_data) == CL_SUCCESS &&
                            set_arg(kernel.get(), 6, target) == CL_SUCCESS;
    if (!inputs_set) {
        console_print(
            "clSetKernelArg failed for the job's inputs: the search ends without launching\n");
        end_search_without_launching();
        return;
    }

    try {
        std::thread([this, start_nonce, end_nonce] { search(start_nonce, end_nonce); }).detach();
    } catch (...) {
        end_search_without_launching();
        throw;
    }
}

void Blake3Calculator::end_search_without_launching() {
    results.push(CompletedJob{true, {}, 0});
    state_machine.complete();
}

void Blake3Calculator::begin_new_search() {
    first_round = true;
    queue_index = -1;
    results.clear();
}

int Blake3Calculator::next_stream() {
    int q = queue_index + 1;
    if (q >= static_cast<int>(queues.size())) {
        first_round = false;
        q %= static_cast<int>(queues.size());
    }
    queue_index = q;
    return q;
}

void Blake3Calculator::search(std::uint64_t start_nonce, std::uint64_t end_nonce) {
    const std::uint64_t coverage = launch_coverage();
    const std::size_t global_size = std::size_t{work_group_size} * work_group_count;
    const std::size_t local_size = work_group_size;
    std::deque<Launch> in_flight;
    std::uint64_t s = start_nonce;
    try {
        while (s < end_nonce && state_machine.is(STATUS::RUNNING)) {
            const int q = next_stream();
            cl_command_queue queue = queues[q].get();
            if (!first_round) {
                clFinish(queue);
                if (in_flight.front().ran) {
                    push_result(q);
                }
                in_flight.pop_front();
            }

            const cl_uint zero = 0;
            cl_int status = clEnqueueWriteBuffer(queue, nonce_counts[q].get(), CL_TRUE, 0,
                                                 sizeof(zero), &zero, 0, nullptr, nullptr);
            if (status < 0) {
                console_print("clEnqueueWriteBuffer nonce_count Fail,err=%d\n", status);
                end_process();
            }
            const cl_mem counter = nonce_counts[q].get();
            const cl_ulong first_nonce = s;
            set_arg(kernel.get(), 1, counter);
            set_arg(kernel.get(), 3, first_nonce);

            status = clEnqueueNDRangeKernel(queue, kernel.get(), 1, nullptr, &global_size,
                                            &local_size, 0, nullptr, nullptr);
            const bool ran = status == CL_SUCCESS;
            in_flight.push_back(Launch{q, ran});
            if (!ran) {
                console_print("clEnqueueNDRangeKernel failed:%d\n", status);
                std::this_thread::sleep_for(kEnqueueRetryPause);
                continue;
            }
            clFinish(queue);
            // The range ends at 2^64 - 1: wrapping to nonce 0 would search it again.
            if (coverage > std::numeric_limits<std::uint64_t>::max() - s) {
                break;
            }
            s += coverage;
        }

        if (state_machine.is(STATUS::RUNNING)) {
            for (const Launch& launch : in_flight) {
                clFinish(queues[launch.queue].get());
                if (launch.ran) {
                    push_result(launch.queue);
                }
            }
        }
    } catch (const std::exception& error) {
        // Only allocation can throw here; the marker and complete() below must still come.
        console_print("Search ended early: %s\n", error.what());
    }
    results.push(CompletedJob{true, {}, 0});
    state_machine.complete();
}

void Blake3Calculator::push_result(int q) {
    cl_command_queue queue = queues[q].get();
    cl_uint count = 0;
    if (clEnqueueReadBuffer(queue, nonce_counts[q].get(), CL_TRUE, 0, sizeof(count), &count, 0,
                            nullptr, nullptr) < 0) {
        count = 0;
    }
    clFinish(queue);
    // Threads that found the store full still bumped the counter.
    if (count > kNonceCapacity) {
        count = kNonceCapacity;
    }

    CompletedJob job{false, std::vector<std::uint64_t>(count), launch_coverage()};
    if (count > 0) {
        const cl_int status =
            clEnqueueReadBuffer(queue, nonce_stores[q].get(), CL_TRUE, 0, count * sizeof(cl_ulong),
                                job.nonces.data(), 0, nullptr, nullptr);
        clFinish(queue);
        if (status < 0) {
            job.nonces.clear();
        }
    }
    results.push(std::move(job));
}

}  // namespace tazmer::opencl
