// The interface functions of the CUDA build.

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>

#include "blake3/blake3.h"
#include "common/interface_boundary.hpp"
#include "cuda/blake3_calculator.hpp"
#include "cuda/cuda_check.hpp"

namespace {

using tazmer::cuda::Blake3Calculator;
using tazmer::engine::guard_interface_call;
using Engine = tazmer::engine::PassThrough<tazmer::cuda::Blake3Calculator>;

// Device code built into the program runs as it is; any other device compiles the PTX
// at load time. The build passes its list of device-code capabilities.
const char* code_path_for([[maybe_unused]] int capability) {
#if defined(TAZMER_CUDA_STAND_IN)
    return "stand-in";
#else
    // Entries are compared with the major*10+minor value that describe_gpu computes, so the
    // build's list must use that encoding; a capability 8.6 device matches an entry of 86.
    static constexpr int kDeviceCode[] = {TAZMER_CUDA_DEVICE_CODE};
    for (const int built : kDeviceCode) {
        if (built == capability) return "built-in object";
    }
    return "PTX";
#endif
}

}  // namespace

extern "C" {

bool query_available_gpu(std::int32_t* gpu_indexes, std::int32_t* gpu_count,
                         std::int32_t max_count) {
    return guard_interface_call(
        "Can not get number of cuda capable gpus. Error:",
        [&] {
            int count = 0;
            // Writes the runtime's device count to *gpu_count, then hands the index list to
            // report_gpu_indexes with max_count as the limit.
            const cudaError_t status = cudaGetDeviceCount(&count);
            // No device is an answer, not a failure.
            if (status == cudaErrorNoDevice) {
                (void)cudaGetLastError();
                // Reading the last error clears the no-device status, so a later check on this
                // thread does not see it.
                count = 0;
            } else {
                tazmer::cuda_helper::check(status);
            }
            *gpu_count = count;
            tazmer::engine::report_gpu_indexes(gpu_indexes, count, max_count, "cuda");
            return true;
        },
        false);
}

// The calculator is built in a unique_ptr and released into *handler only after construction
// succeeded, so a raising constructor leaves *handler untouched.
bool create_handler(void** handler, const std::int32_t* gpu_index) {
    return guard_interface_call(
        "Failed to create handler. Error:",
        [&] {
            if (gpu_index == nullptr) throw std::invalid_argument("null gpu index");
            auto created = std::make_unique<Blake3Calculator>(*gpu_index);
            *handler = created.release();
            return true;
        },
        false);
}

void prepare_data(void* handler, const std::uint8_t* data, std::uint32_t data_len,
                  const std::uint8_t* target) {
    // This and the exports below forward unchanged to the shared PassThrough layer, which is
    // instantiated for Blake3Calculator.
    Engine::prepare_data(handler, data, data_len, target);
}

std::uint64_t find_nonce_async(void* handler, std::uint64_t start_nonce, std::uint64_t end_nonce) {
    return Engine::find_nonce_async(handler, start_nonce, end_nonce);
}

bool fetch_valid_nonce(void* handler, std::uint64_t* nonces, std::uint32_t capacity,
                       SearchRecord* record) {
    return Engine::fetch_valid_nonce(handler, nonces, capacity, record);
}

void stop(void* handler) {
    Engine::stop(handler);
}

void finalize_handler(void* handler) {
    Engine::finalize_handler(handler);
}

std::int32_t search_end_reason(void* handler, char* message, std::uint32_t capacity) {
    return Engine::search_end_reason(handler, message, capacity);
}

bool describe_gpu(std::int32_t gpu_index, char* name, char* architecture, char* code_path,
                  std::uint32_t text_capacity, std::uint64_t* memory_bytes) {
    return tazmer::engine::describe_gpu_guarded(
        [&] {
            cudaDeviceProp properties{};
            tazmer::cuda_helper::check(cudaGetDeviceProperties(&properties, gpu_index));
            // For example, 8.6 becomes 86 to match the list in code_path_for, while the
            // architecture text keeps the dotted form "8.6".
            const int capability = properties.major * 10 + properties.minor;
            return std::optional<tazmer::engine::GpuDescription>(
                {properties.name,
                 std::to_string(properties.major) + "." + std::to_string(properties.minor),
                 code_path_for(capability), properties.totalGlobalMem});
        },
        name, architecture, code_path, text_capacity, memory_bytes);
}

bool gpu_pci_address(std::int32_t gpu_index, char* address, std::uint32_t capacity) {
    return guard_interface_call(
        "Failed to tell the gpu's PCI address. Error:",
        [&] {
            // A negative index or a missing buffer returns false without querying the runtime.
            if (gpu_index < 0 || address == nullptr) return false;
            char text[64] = {};
            // The id goes into a local buffer first, so that it can be lowercased and measured
            // before anything reaches the caller's buffer.
            const cudaError_t status = cudaDeviceGetPCIBusId(text, sizeof text, gpu_index);
            // An index the runtime does not have is an answer, not a failure.
            if (status == cudaErrorInvalidDevice) {
                (void)cudaGetLastError();
                return false;
            }
            tazmer::cuda_helper::check(status);
            // Lower case, as sysfs and NVML write it; the runtime does not promise a case.
            std::string bus(text);
            std::transform(bus.begin(), bus.end(), bus.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // An id that would not fit with its terminating byte returns false instead of being
            // truncated: a 12-character id needs a capacity of at least 13.
            if (bus.empty() || bus.size() >= capacity) return false;
            tazmer::engine::copy_text(bus, address, capacity);
            return true;
        },
        false);
}

}  // extern "C"
