#include "fake_cl_runtime.hpp"

#include <cstdint>
#include <cstring>

namespace tazmer::opencl::testing {
namespace {

// Set only by api(), and every table function dereferences it unchecked.
FakeClRuntime* g_runtime = nullptr;

// Inverse of platform_id: handle 1 is index 0.
std::size_t platform_index(cl_platform_id id) {
    return reinterpret_cast<std::uintptr_t>(id) - 1;
}

// Follows OpenCL's query convention: the needed size counts the terminator, and a short buffer
// fails without being written. For example, "abc" reports 4, and a 3-byte buffer gets
// CL_INVALID_VALUE.
cl_int copy_text(const std::string& text, std::size_t size, void* value, std::size_t* size_ret) {
    if (size_ret != nullptr) {
        *size_ret = text.size() + 1;
    }
    if (value != nullptr) {
        if (size < text.size() + 1) {
            return CL_INVALID_VALUE;
        }
        std::memcpy(value, text.c_str(), text.size() + 1);
    }
    return CL_SUCCESS;
}

// A scripted query status wins over everything else. With no platforms, a count-only query writes
// zero and fails, while a query with a buffer succeeds with a count of zero.
cl_int CL_API_CALL get_platform_ids(cl_uint entries, cl_platform_id* platforms, cl_uint* count) {
    if (g_runtime->platform_query_status != CL_SUCCESS) {
        return g_runtime->platform_query_status;
    }
    if (g_runtime->platforms.empty() && platforms == nullptr) {
        *count = 0;
        return CL_PLATFORM_NOT_FOUND_KHR;
    }
    if (count != nullptr) {
        *count = static_cast<cl_uint>(g_runtime->platforms.size());
    }
    // Fills at most min(entries, platform count) handles.
    for (cl_uint i = 0; platforms != nullptr && i < entries && i < g_runtime->platforms.size();
         ++i) {
        platforms[i] = FakeClRuntime::platform_id(i);
    }
    return CL_SUCCESS;
}

cl_int CL_API_CALL get_platform_info(cl_platform_id id, cl_platform_info what, std::size_t size,
                                     void* value, std::size_t* size_ret) {
    // at() throws std::out_of_range for a handle not made by platform_id.
    const FakePlatform& platform = g_runtime->platforms.at(platform_index(id));
    switch (what) {
        case CL_PLATFORM_NAME:
            return copy_text(platform.name, size, value, size_ret);
        case CL_PLATFORM_VERSION:
            return copy_text(platform.version, size, value, size_ret);
        default:
            return CL_INVALID_VALUE;
    }
}

// The platform's scripted status is checked before any device is matched.
cl_int CL_API_CALL get_device_ids(cl_platform_id id, cl_device_type type, cl_uint entries,
                                  cl_device_id* devices, cl_uint* count) {
    const std::size_t index = platform_index(id);
    const FakePlatform& platform = g_runtime->platforms.at(index);
    if (platform.device_query_status != CL_SUCCESS) {
        return platform.device_query_status;
    }
    std::vector<cl_device_id> matching;
    for (std::size_t d = 0; d < platform.devices.size(); ++d) {
        // Each device entry is a type bitmask, and sharing any bit with the request is a match. An
        // id keeps the device's position among all of the platform's devices: with devices {CPU,
        // GPU}, a GPU query returns device_id(index, 1).
        if ((platform.devices[d] & type) != 0) {
            matching.push_back(FakeClRuntime::device_id(index, d));
        }
    }
    // Returns without writing count or devices.
    if (matching.empty()) {
        return CL_DEVICE_NOT_FOUND;
    }
    if (count != nullptr) {
        *count = static_cast<cl_uint>(matching.size());
    }
    for (cl_uint i = 0; devices != nullptr && i < entries && i < matching.size(); ++i) {
        devices[i] = matching[i];
    }
    return CL_SUCCESS;
}

// Decodes device_id: 0x102 gives platform 0 and device 1. A device past the end of the pci list
// gets null, so every info query on it fails.
const FakePci* pci_of(cl_device_id id) {
    const auto bits = reinterpret_cast<std::uintptr_t>(id);
    const FakePlatform& platform = g_runtime->platforms.at((bits >> 8) - 1);
    const std::size_t device = (bits & 0xFF) - 1;
    return device < platform.pci.size() ? &platform.pci[device] : nullptr;
}

// Same size-then-copy convention as copy_text, for fixed-size structs.
template <typename Record>
cl_int copy_record(const Record& record, std::size_t size, void* value, std::size_t* size_ret) {
    if (size_ret != nullptr) *size_ret = sizeof record;
    if (value != nullptr) {
        if (size < sizeof record) return CL_INVALID_VALUE;
        std::memcpy(value, &record, sizeof record);
    }
    return CL_SUCCESS;
}

// Only the PCI queries are answered, each by the devices scripted to support it.
cl_int CL_API_CALL get_device_info(cl_device_id id, cl_device_info what, std::size_t size,
                                   void* value, std::size_t* size_ret) {
    const FakePci* pci = pci_of(id);
    if (pci == nullptr) return CL_INVALID_VALUE;
    // A query is answered only through the route scripted for that device, so asking an
    // AMD-topology device for KHR bus info fails.
    if (what == CL_DEVICE_PCI_BUS_INFO_KHR && pci->via == FakePci::Via::kKhrBusInfo) {
        const cl_device_pci_bus_info_khr info{pci->domain, pci->bus, pci->device, pci->function};
        return copy_record(info, size, value, size_ret);
    }
    if (what == CL_DEVICE_TOPOLOGY_AMD && pci->via == FakePci::Via::kAmdTopology) {
        // Zeroed first so the union's unset bytes are zero; the fields are narrowed to cl_char.
        cl_device_topology_amd topology{};
        topology.pcie.type = pci->amd_topology_type;
        topology.pcie.bus = static_cast<cl_char>(pci->bus);
        topology.pcie.device = static_cast<cl_char>(pci->device);
        topology.pcie.function = static_cast<cl_char>(pci->function);
        return copy_record(topology, size, value, size_ret);
    }
    return CL_INVALID_VALUE;
}

// Records the devices it was given, then fails on every call, so setup cannot go past context
// creation with this table.
cl_context CL_API_CALL record_context(
    const cl_context_properties*, cl_uint count, const cl_device_id* devices,
    void(CL_CALLBACK*)(const char*, const void*, std::size_t, void*), void*, cl_int* status) {
    g_runtime->calls.context_devices.insert(g_runtime->calls.context_devices.end(), devices,
                                            devices + count);
    *status = CL_OUT_OF_RESOURCES;
    return nullptr;
}

// One nonzero handle serves for every program; the fake functions never dereference it.
cl_program fake_program() {
    return reinterpret_cast<cl_program>(std::uintptr_t{0x5000});
}

// Records only the first image and length. When rejecting, it returns null and leaves the status
// untouched.
cl_program CL_API_CALL create_with_binary(cl_context, cl_uint, const cl_device_id*,
                                          const std::size_t* lengths, const unsigned char** images,
                                          cl_int*, cl_int*) {
    g_runtime->calls.binary_images.push_back(images[0]);
    g_runtime->calls.binary_lengths.push_back(lengths[0]);
    return g_runtime->reject_binaries ? nullptr : fake_program();
}

cl_program CL_API_CALL create_with_source(cl_context, cl_uint, const char** texts,
                                          const std::size_t* lengths, cl_int* status) {
    g_runtime->calls.sources.emplace_back(texts[0], lengths[0]);
    *status = CL_SUCCESS;
    return fake_program();
}

cl_int CL_API_CALL build_program(cl_program, cl_uint, const cl_device_id*, const char* options,
                                 void(CL_CALLBACK*)(cl_program, void*), void*) {
    g_runtime->calls.build_options.emplace_back(options == nullptr ? "<none>" : options);
    return g_runtime->build_status;
}

// Only the build log is answered.
cl_int CL_API_CALL get_build_info(cl_program, cl_device_id, cl_program_build_info what,
                                  std::size_t size, void* value, std::size_t* size_ret) {
    if (what != CL_PROGRAM_BUILD_LOG) {
        return CL_INVALID_VALUE;
    }
    return copy_text(g_runtime->build_log, size, value, size_ret);
}

// Counts releases so tests can compare them with the programs handed out.
cl_int CL_API_CALL release_program(cl_program) {
    ++g_runtime->calls.releases;
    return CL_SUCCESS;
}

}  // namespace

// Ten entries are filled here; the queue, kernel and buffer entries keep the values ClApi gives
// them by default.
ClApi FakeClRuntime::api() {
    g_runtime = this;
    ClApi api;
    api.get_platform_ids = &get_platform_ids;
    api.get_platform_info = &get_platform_info;
    api.get_device_ids = &get_device_ids;
    api.get_device_info = &get_device_info;
    api.create_program_with_binary = &create_with_binary;
    api.create_program_with_source = &create_with_source;
    api.build_program = &build_program;
    api.get_program_build_info = &get_build_info;
    api.release_program = &release_program;
    api.create_context = &record_context;
    return api;
}

namespace {

// Each refuse_ function fails with CL_OUT_OF_RESOURCES and a null handle, except refuse_build,
// which returns CL_BUILD_PROGRAM_FAILURE.
cl_context CL_API_CALL refuse_context(const cl_context_properties*, cl_uint, const cl_device_id*,
                                      void(CL_CALLBACK*)(const char*, const void*, std::size_t,
                                                         void*),
                                      void*, cl_int* status) {
    *status = CL_OUT_OF_RESOURCES;
    return nullptr;
}

cl_command_queue CL_API_CALL refuse_queue(cl_context, cl_device_id, cl_command_queue_properties,
                                          cl_int* status) {
    *status = CL_OUT_OF_RESOURCES;
    return nullptr;
}

cl_int CL_API_CALL refuse_build(cl_program, cl_uint, const cl_device_id*, const char*,
                                void(CL_CALLBACK*)(cl_program, void*), void*) {
    return CL_BUILD_PROGRAM_FAILURE;
}

cl_kernel CL_API_CALL refuse_kernel(cl_program, const char*, cl_int* status) {
    *status = CL_OUT_OF_RESOURCES;
    return nullptr;
}

cl_mem CL_API_CALL refuse_buffer(cl_context, cl_mem_flags, std::size_t, void*, cl_int* status) {
    *status = CL_OUT_OF_RESOURCES;
    return nullptr;
}

}  // namespace

// Every other entry calls the real OpenCL table, so setup runs on real devices up to the chosen
// step and fails there.
ClApi real_api_failing_at(SetupStep step) {
    ClApi api = real_cl_api();
    switch (step) {
        case SetupStep::kContext:
            api.create_context = &refuse_context;
            break;
        case SetupStep::kQueue:
            api.create_command_queue = &refuse_queue;
            break;
        case SetupStep::kProgramBuild:
            api.build_program = &refuse_build;
            break;
        case SetupStep::kKernel:
            api.create_kernel = &refuse_kernel;
            break;
        case SetupStep::kBuffer:
            api.create_buffer = &refuse_buffer;
            break;
    }
    return api;
}

// The plus one keeps index 0 from becoming a null handle.
cl_platform_id FakeClRuntime::platform_id(std::size_t index) {
    return reinterpret_cast<cl_platform_id>(index + 1);
}

// For example, (0, 0) gives 0x101. A device index of 255 or more spills into the platform bits.
cl_device_id FakeClRuntime::device_id(std::size_t platform, std::size_t device) {
    return reinterpret_cast<cl_device_id>(((platform + 1) << 8) | (device + 1));
}

}  // namespace tazmer::opencl::testing
