#pragma once
// A scripted OpenCL runtime behind the ClApi seam: platforms with names and device types,
// and a program path that records what it was asked to load and build. Beside it, the
// real runtime with one device set-up step refusing, as a broken driver or a device short
// of memory would.

#include <CL/cl.h>
#include <CL/cl_ext.h>

#include <string>
#include <vector>

#include "opencl/cl_api.hpp"

namespace tazmer::opencl::testing {

// How one device answers the PCI address queries.
struct FakePci {
    enum class Via { kNone, kKhrBusInfo, kAmdTopology };
    Via via = Via::kNone;
    cl_uint domain = 0;
    cl_uint bus = 0;
    cl_uint device = 0;
    cl_uint function = 0;
    cl_uint amd_topology_type = CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD;
};

struct FakePlatform {
    std::string name;
    std::vector<cl_device_type> devices;
    cl_int device_query_status = CL_SUCCESS;
    std::string version = "OpenCL 2.0";
    // By device position; a device beyond the list reports no address.
    std::vector<FakePci> pci{};
};

struct FakeProgramCalls {
    std::vector<const unsigned char*> binary_images;
    std::vector<std::size_t> binary_lengths;
    std::vector<std::string> sources;
    std::vector<std::string> build_options;  // "<none>" for a null options pointer
    int releases = 0;
    // The device each clCreateContext was asked for (the fake refuses them all).
    std::vector<cl_device_id> context_devices;
};

struct FakeClRuntime {
    cl_int platform_query_status = CL_SUCCESS;
    std::vector<FakePlatform> platforms;
    bool reject_binaries = false;
    cl_int build_status = CL_SUCCESS;
    std::string build_log;
    FakeProgramCalls calls;

    // Installs this runtime as the one the returned api talks to (one at a time).
    ClApi api();

    static cl_platform_id platform_id(std::size_t index);
    static cl_device_id device_id(std::size_t platform, std::size_t device);
};

// The set-up steps of one device, in the order the engine takes them.
enum class SetupStep { kContext, kQueue, kProgramBuild, kKernel, kBuffer };

// The real runtime, except that `step` fails with CL_OUT_OF_RESOURCES (a build with
// CL_BUILD_PROGRAM_FAILURE).
ClApi real_api_failing_at(SetupStep step);

}  // namespace tazmer::opencl::testing
