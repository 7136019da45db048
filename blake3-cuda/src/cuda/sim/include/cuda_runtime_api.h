/*
 * Declares the part of the CUDA runtime API that the engine's host code calls, with CUDA's own
 * names and numeric values: error, copy-kind and attribute enums, flag macros, dim3, the property
 * structs, opaque stream and event handles, and C-linkage functions that each return a
 * cudaError_t. A caller picks a device per thread, sets its flags before the device becomes
 * active, creates streams and events, and then copies to symbols and launches kernels. Each
 * failure is returned and also kept as the calling thread's last error.
 */
#pragma once
// The stand-in CUDA runtime's API: the types, constants and calls the search engine uses,
// under their CUDA names and with CUDA's numeric values, so the engine's host code compiles
// unchanged against this or the real toolkit. The calls run on CPU threads; see
// cuda_sim/README.md for the model.

#include <cstddef>

// Numeric values match CUDA's, so a status can be logged or compared against either runtime;
// cudaErrorNotReady answers an event query and is not kept as the last error.
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorContained = 226,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchTimeout = 702,
    cudaErrorSetOnActiveProcess = 708,
    cudaErrorContextIsDestroyed = 709,
    cudaErrorAssert = 710,
    cudaErrorHardwareStackError = 714,
    cudaErrorIllegalInstruction = 715,
    cudaErrorMisalignedAddress = 716,
    cudaErrorInvalidAddressSpace = 717,
    cudaErrorInvalidPc = 718,
    cudaErrorLaunchFailure = 719,
    cudaErrorTensorMemoryLeak = 721,
    cudaErrorNotSupported = 801,
    cudaErrorMpsClientTerminated = 810,
    cudaErrorExternalDevice = 911,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

// Symbol copies accept only cudaMemcpyHostToDevice and cudaMemcpyDefault; any other kind is
// rejected with cudaErrorInvalidValue.
enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

// Only these six attributes are answered; asking for any other value gives cudaErrorInvalidValue.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
};

// Bit flags, combined with OR; each call rejects any bit outside the set it knows with
// cudaErrorInvalidValue.
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaDeviceScheduleAuto 0x00
#define cudaDeviceScheduleBlockingSync 0x04
#define cudaDeviceMapHost 0x08
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaOccupancyDefault 0x00
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02

// Every dimension defaults to 1, so dim3(n) is a one-dimensional shape; launches reject any y or z
// other than 1.
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
};

// Only the fields the engine reads; name is a fixed 256-byte buffer, copied whole by
// cudaGetDeviceProperties.
struct cudaDeviceProp {
    char name[256];
    int major;
    int minor;
    int multiProcessorCount;
    int maxThreadsPerBlock;
    int maxThreadsPerMultiProcessor;
    int warpSize;
    int canMapHostMemory;
    std::size_t totalGlobalMem;
};

// numRegs is always reported as 32; maxThreadsPerBlock comes from the kernel's catalog entry.
struct cudaFuncAttributes {
    int maxThreadsPerBlock;
    int numRegs;
};

// Opaque; null is the legacy default stream.
typedef struct cuda_sim_stream* cudaStream_t;
// Opaque; the handle is the address of the runtime's own event object, valid until
// cudaEventDestroy.
typedef struct cuda_sim_event* cudaEvent_t;

extern "C" {

// Device selection and queries; the current device is per host thread and starts at 0.
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDeviceFlags(unsigned int flags);
cudaError_t cudaGetDeviceFlags(unsigned int* flags);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device);
cudaError_t cudaDeviceSynchronize(void);

cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);
const char* cudaGetErrorString(cudaError_t error);

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

cudaError_t cudaHostAlloc(void** host, std::size_t size, unsigned int flags);
cudaError_t cudaHostGetDevicePointer(void** device, void* host, unsigned int flags);
cudaError_t cudaFreeHost(void* host);

// offset plus count must lie within the symbol's size; the source bytes are taken before the call
// returns.
cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, std::size_t count,
                                    std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream);

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* func);
// Models only thread and block slots; dynamic shared memory is accepted and ignored.
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, const void* func,
                                                                   int block_size,
                                                                   std::size_t dynamic_smem,
                                                                   unsigned int flags);
// args holds one pointer per kernel parameter, each to that parameter's value; the values are
// copied when the call is made.
cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args,
                             std::size_t shared_mem, cudaStream_t stream);

}  // extern "C"
