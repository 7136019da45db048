// The interface functions of the OpenCL build.

#include <glog/logging.h>

#include <memory>
#include <optional>
#include <string>

#include "blake3/blake3.h"
#include "common/interface_boundary.hpp"
#include "opencl/blake3_calculator.hpp"
#include "opencl/console.hpp"
#include "opencl/kernel/kernel_geometry.hpp"
#include "opencl/launcher.hpp"
#include "opencl/opencl_setup.hpp"
#include "opencl/pci_address.hpp"
#include "opencl/platform_choice.hpp"

namespace {

using tazmer::engine::guard_interface_call;
using Engine = tazmer::engine::PassThrough<tazmer::opencl::Blake3Calculator>;
using tazmer::opencl::Blake3Calculator;

// Without a platform named in the environment and without the AMD platform, the
// inventory alone leaves a user guessing why no GPU was counted.
void explain_missing_amd_platform(const tazmer::opencl::PlatformChoice& choice) {
    // Only the default path is explained: with an override the user has already named the
    // platform, and a zero count has some other cause.
    if (!choice.overridden && !tazmer::opencl::getAmdGpuPlatformId()) {
        tazmer::opencl::console_print(
            "No platform named \"%s\"; %s names another OpenCL platform to mine on\n",
            tazmer::opencl::kAmdPlatformName, tazmer::opencl::kPlatformVariable);
    }
}

// A device's text property; empty when the device does not report it.
std::string device_text(cl_device_id device, cl_device_info what) {
    std::size_t size = 0;
    // Same two-step query as in device set-up: size first, then a buffer of that size, with an
    // empty result on any failure.
    if (clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
    std::string text(size, '\0');
    if (clGetDeviceInfo(device, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
    // The size includes the terminating null, which is cut off here so the text compares equal to
    // plain strings.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

// AMD's extension: the marketing name of the board ("AMD Radeon RX 6800").
constexpr cl_device_info kDeviceBoardNameAmd = 0x4038;

// Carries the choice along with the device so callers can tell whether AMD-only queries and
// built-in code objects apply.
struct ChosenDevice {
    tazmer::opencl::PlatformChoice choice;
    cl_device_id id;
};

// The device at gpu_index in the numbering query_available_gpu and create_handler use.
std::optional<ChosenDevice> device_at(std::int32_t gpu_index) {
    using namespace tazmer::opencl;
    // A negative index fails before any OpenCL call is made.
    if (gpu_index < 0) return std::nullopt;
    // Read again from the environment on each call, with the same platform selection open_device
    // uses.
    PlatformChoice choice = platform_choice_from_environment();
    const auto platform =
        choice.overridden ? findPlatformByName(choice.platform_name) : getAmdGpuPlatformId();
    if (!platform) return std::nullopt;
    const auto device = getDeviceId(*platform, gpu_index, choice.device_type);
    if (!device) return std::nullopt;
    return ChosenDevice{std::move(choice), *device};
}

}  // namespace

extern "C" {

bool query_available_gpu(std::int32_t* gpu_indexes, std::int32_t* gpu_count,
                         std::int32_t max_count) {
    return guard_interface_call(
        "Can not get number of opencl capable gpus. Error:",
        [&] {
            const auto choice = tazmer::opencl::platform_choice_from_environment();
            std::int32_t count = 0;
            tazmer::opencl::Getgpunum(&count, choice);
            *gpu_count = count;
            // With no device counted, the user is told how to name a platform instead of only
            // seeing an empty inventory.
            if (count == 0) {
                explain_missing_amd_platform(choice);
            } else {
                LOG(INFO) << "available  gpus. " << count;
            }
            tazmer::engine::report_gpu_indexes(gpu_indexes, count, max_count, "opencl");
            return true;
        },
        false);
}

bool create_handler(void** handler, const std::int32_t* gpu_index) {
    return guard_interface_call(
        "Failed to create handler. Error:",
        [&] {
            tazmer::opencl::LaunchGeometry geometry;
            // 0 unless the environment holds a valid count up to kMaxWorkGroupCount; 0 lets the
            // launcher size launches from the device's compute units.
            geometry.fixed_groups = tazmer::opencl::fixed_work_groups_from_environment(
                tazmer::opencl::kMaxWorkGroupCount);
            // The engine is built first and released into *handler only after construction
            // succeeds, so a constructor that throws leaves *handler untouched.
            auto engine = std::make_unique<Blake3Calculator>(*gpu_index, geometry);
            *handler = engine.release();
            return true;
        },
        false);
}

void prepare_data(void* handler, const std::uint8_t* data, std::uint32_t data_len,
                  const std::uint8_t* target) {
    // This and the following exports forward the opaque handler made by create_handler to the
    // shared PassThrough implementation.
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
        [&]() -> std::optional<tazmer::engine::GpuDescription> {
            using namespace tazmer::opencl;
            const auto chosen = device_at(gpu_index);
            if (!chosen) return std::nullopt;
            const cl_device_id device = chosen->id;
            const bool overridden = chosen->choice.overridden;
            // On AMD's platform CL_DEVICE_NAME is the gfx name and the board has its own.
            const std::string device_name = device_text(device, CL_DEVICE_NAME);
            // The board-name property is AMD's extension, so it is queried only on the default AMD
            // platform.
            const std::string board =
                overridden ? std::string() : device_text(device, kDeviceBoardNameAmd);
            // Mirrors program_sources: code objects are offered only off an override, so a match
            // here means set-up can load a built-in object for this device.
            const bool built_in = !overridden && find_code_object({kCodeObjects, kCodeObjectCount},
                                                                  device_name) != nullptr;
            cl_ulong memory = 0;
            // Memory is reported as 0 when the query fails.
            if (clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory,
                                nullptr) != CL_SUCCESS) {
                memory = 0;
            }
            // Without a board name the device name serves as the display name too.
            return tazmer::engine::GpuDescription{board.empty() ? device_name : board, device_name,
                                                  built_in ? "built-in object" : "source build",
                                                  memory};
        },
        name, architecture, code_path, text_capacity, memory_bytes);
}

bool gpu_pci_address(std::int32_t gpu_index, char* address, std::uint32_t capacity) {
    return guard_interface_call(
        "Failed to tell the gpu's PCI address. Error:",
        [&] {
            const auto chosen = device_at(gpu_index);
            // An unknown index or a device without a PCI address answers false instead of
            // throwing.
            if (!chosen) return false;
            const auto pci = tazmer::opencl::query_pci_address(chosen->id);
            if (!pci) return false;
            const std::string text = tazmer::opencl::format_pci_address(*pci);
            // The text must fit with its terminator, so a 12-character address needs a capacity of
            // at least 13.
            if (address == nullptr || text.size() >= capacity) return false;
            tazmer::engine::copy_text(text, address, capacity);
            return true;
        },
        false);
}

}  // extern "C"
