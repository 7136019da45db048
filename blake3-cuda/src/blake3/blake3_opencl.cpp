// The interface functions of the OpenCL build.

#include <glog/logging.h>

#include <memory>

#include "blake3/blake3.h"
#include "common/interface_boundary.hpp"
#include "opencl/blake3_calculator.hpp"
#include "opencl/console.hpp"
#include "opencl/kernel/kernel_geometry.hpp"
#include "opencl/opencl_setup.hpp"
#include "opencl/platform_choice.hpp"

namespace {

using tazmer::engine::guard_interface_call;
using Engine = tazmer::engine::PassThrough<tazmer::opencl::Blake3Calculator>;
using tazmer::opencl::Blake3Calculator;

// Without a platform named in the environment and without the AMD platform, the
// inventory alone leaves a user guessing why no GPU was counted.
void explain_missing_amd_platform(const tazmer::opencl::PlatformChoice& choice) {
    // The hint is printed only when the platform was not named in the environment and no AMD GPU
    // platform id is found; a user who named a platform gets no hint.
    if (!choice.overridden && !tazmer::opencl::getAmdGpuPlatformId()) {
        tazmer::opencl::console_print(
            "No platform named \"%s\"; %s names another OpenCL platform to mine on\n",
            tazmer::opencl::kAmdPlatformName, tazmer::opencl::kPlatformVariable);
    }
}

}  // namespace

extern "C" {

bool query_available_gpu(std::int32_t* gpu_indexes, std::int32_t* gpu_count,
                         std::int32_t max_count) {
    return guard_interface_call(
        "Can not get number of opencl capable gpus. Error:",
        [&] {
            // The platform choice is read once, and that same choice goes to both the count and
            // the explanation.
            const auto choice = tazmer::opencl::platform_choice_from_environment();
            std::int32_t count = 0;
            tazmer::opencl::Getgpunum(&count, choice);
            *gpu_count = count;
            // A count of zero still returns true: only the hint is printed, and report_gpu_indexes
            // then logs its no-GPU line and writes no indexes.
            if (count == 0) {
                explain_missing_amd_platform(choice);
            } else {
                LOG(INFO) << "available  gpus. " << count;
            }
            // Only min(count, max_count) indexes are written, while *gpu_count still holds the
            // full count.
            tazmer::engine::report_gpu_indexes(gpu_indexes, count, max_count, "opencl");
            return true;
        },
        false);
}

bool create_handler(void** handler, const std::int32_t* gpu_index) {
    return guard_interface_call(
        "Failed to create handler. Error:",
        [&] {
            // The work-group count is read from the environment, with kWorkGroupCount passed to
            // the reader.
            const std::uint32_t groups =
                tazmer::opencl::work_group_count_from_environment(tazmer::opencl::kWorkGroupCount);
            auto engine = std::make_unique<Blake3Calculator>(
                tazmer::opencl::kWorkGroupSize, groups, tazmer::opencl::kNoncesPerItem, *gpu_index);
            *handler = engine.release();
            return true;
        },
        false);
}

void prepare_data(void* handler, const std::uint8_t* data, std::uint32_t data_len,
                  const std::uint8_t* target) {
    // Each forwarder below runs the engine call under PassThrough's interface guard, so a null
    // handle is logged as an error instead of being dereferenced.
    Engine::prepare_data(handler, data, data_len, target);
}

void find_nonce_async(void* handler, std::uint64_t start_nonce, std::uint64_t end_nonce) {
    Engine::find_nonce_async(handler, start_nonce, end_nonce);
}

bool fetch_valid_nonce(void* handler, std::uint64_t* nonces, std::uint32_t capacity,
                       std::uint32_t* nonce_count_out, std::uint64_t* hash_count) {
    return Engine::fetch_valid_nonce(handler, nonces, capacity, nonce_count_out, hash_count);
}

void stop(void* handler) {
    Engine::stop(handler);
}

void finalize_handler(void* handler) {
    // Deleting a null handle does nothing.
    Engine::finalize_handler(handler);
}

std::int32_t search_end_reason(void* handler, char* message, std::uint32_t capacity) {
    return Engine::search_end_reason(handler, message, capacity);
}

}  // extern "C"
