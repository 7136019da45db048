#pragma once
// The OpenCL calls that platform, device, program and buffer set-up make, gathered behind
// one struct of function pointers so the selection rules can be exercised against a
// scripted runtime and each set-up step can be made to fail. Production code always
// passes real_cl_api().

#include <CL/cl.h>

namespace tazmer::opencl {

struct ClApi {
    decltype(&::clGetPlatformIDs) get_platform_ids = &::clGetPlatformIDs;
    decltype(&::clGetPlatformInfo) get_platform_info = &::clGetPlatformInfo;
    decltype(&::clGetDeviceIDs) get_device_ids = &::clGetDeviceIDs;
    decltype(&::clGetDeviceInfo) get_device_info = &::clGetDeviceInfo;
    decltype(&::clCreateProgramWithBinary) create_program_with_binary =
        &::clCreateProgramWithBinary;
    decltype(&::clCreateProgramWithSource) create_program_with_source =
        &::clCreateProgramWithSource;
    decltype(&::clBuildProgram) build_program = &::clBuildProgram;
    decltype(&::clGetProgramBuildInfo) get_program_build_info = &::clGetProgramBuildInfo;
    decltype(&::clReleaseProgram) release_program = &::clReleaseProgram;
    decltype(&::clCreateContext) create_context = &::clCreateContext;
    decltype(&::clCreateCommandQueue) create_command_queue = &::clCreateCommandQueue;
    decltype(&::clCreateKernel) create_kernel = &::clCreateKernel;
    decltype(&::clCreateBuffer) create_buffer = &::clCreateBuffer;
};

inline const ClApi& real_cl_api() {
    static const ClApi api{};
    return api;
}

}  // namespace tazmer::opencl
