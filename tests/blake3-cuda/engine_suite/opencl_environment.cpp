// The OpenCL engine on PoCL's CPU devices (POCL_DEVICES names two, see CMakeLists.txt).
// Launches are fixed at one work group of 256 items, 32 nonces each, through
// TAZMER_OPENCL_GROUPS. A failing launch comes from clEnqueueNDRangeKernel, interposed
// here: the engine is linked statically into this program, so its calls bind to the
// definition below, which passes them on to the ICD loader's unless told to fail.

#include <CL/cl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "engine_environment.hpp"

namespace tazmer::engine_suite {
namespace {

constexpr char kPocl[] = "Portable Computing Language";
std::atomic<bool> launches_fail{false};

}  // namespace

const EngineTraits& engine_traits() {
    static const EngineTraits traits{
        256 * 32,
        "source build",
        "prepare data done\n",
        "TAZMER_OPENCL_PLATFORM",
        "No GPU Found Specified by Gpu Index (2)",
        "3 launches failed in a row",
    };
    return traits;
}

void reset_devices() {
    launches_fail = false;
    setenv("TAZMER_OPENCL_PLATFORM", kPocl, 1);
    setenv("TAZMER_OPENCL_GROUPS", "1", 1);
}

// Without a platform named, the engine looks for AMD's, which this machine lacks.
void hide_devices() {
    unsetenv("TAZMER_OPENCL_PLATFORM");
}

void fail_launches() {
    launches_fail = true;
}

void let_launches_run() {
    launches_fail = false;
}

void expect_devices_released() {}

}  // namespace tazmer::engine_suite

extern "C" CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernel(
    cl_command_queue queue, cl_kernel kernel, cl_uint dimensions, const size_t* offset,
    const size_t* global_size, const size_t* local_size, cl_uint wait_count,
    const cl_event* wait_list, cl_event* event) CL_API_SUFFIX__VERSION_1_0 {
    if (tazmer::engine_suite::launches_fail) return CL_OUT_OF_RESOURCES;
    using Enqueue = decltype(&clEnqueueNDRangeKernel);
    static const auto next = reinterpret_cast<Enqueue>(dlsym(RTLD_NEXT, "clEnqueueNDRangeKernel"));
    return next(queue, kernel, dimensions, offset, global_size, local_size, wait_count, wait_list,
                event);
}
