#pragma once
// The few device facilities the search kernel uses, mapped to CUDA under nvcc and to
// plain C++ otherwise, so one kernel source runs on the GPU and, in tests and in the
// stand-in runtime, on CPU threads.

#include <cstdint>

#if defined(__CUDACC__)

#define TZ_GLOBAL __global__
// A kernel parameter read in place from the launch's constant bank, also when a reference
// to it is passed down; compute capability 7.0 and CUDA 11.7 onward.
#if (__CUDACC_VER_MAJOR__ > 11 || (__CUDACC_VER_MAJOR__ == 11 && __CUDACC_VER_MINOR__ >= 7)) && \
    (!defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 700)
#define TZ_GRID_CONSTANT __grid_constant__
#else
#define TZ_GRID_CONSTANT
#endif
#define TZ_DEVICE __device__ __forceinline__
#define TZ_CONSTANT __constant__
#define TZ_GLOBAL_THREAD_ID() (blockIdx.x * blockDim.x + threadIdx.x)
#define TZ_ATOMIC_ADD(ptr, value) atomicAdd((ptr), (value))
#define TZ_FUNNELSHIFT_R(lo, hi, shift) __funnelshift_r((lo), (hi), (shift))
#define TZ_BSWAP32(x) __byte_perm((x), 0u, 0x0123u)
#define TZ_NOINLINE __device__ __noinline__
#define TZ_UNROLL _Pragma("unroll")

#else

#include <atomic>

namespace tazmer::device_emulation {

// Coordinates of the device thread the calling CPU thread is currently running.
struct ThreadCoordinates {
    std::uint32_t block_idx_x = 0;
    std::uint32_t block_dim_x = 1;
    std::uint32_t thread_idx_x = 0;
};
inline thread_local ThreadCoordinates current_thread;

// A host-compiled kernel: runs one device thread (the one in current_thread) with the
// arguments in cudaLaunchKernel's layout (an array of pointers to each argument).
using HostKernelEntry = void (*)(void** args);

// A runtime that gives each simulated device its own constant memory points this at a
// lookup of the running device's copy of a symbol; unset, a symbol is read where it is
// defined. Kernels that read a symbol the host writes read it through device_constant().
inline thread_local const void* (*constant_memory)(const void* symbol) = nullptr;

template <typename T>
const T& device_constant(const T& symbol) {
    return constant_memory == nullptr ? symbol : *static_cast<const T*>(constant_memory(&symbol));
}

inline std::uint32_t atomic_add(std::uint32_t* ptr, std::uint32_t value) {
    return std::atomic_ref<std::uint32_t>(*ptr).fetch_add(value, std::memory_order_relaxed);
}

inline std::uint32_t funnelshift_r(std::uint32_t lo, std::uint32_t hi, std::uint32_t shift) {
    const std::uint64_t both = (static_cast<std::uint64_t>(hi) << 32) | lo;
    return static_cast<std::uint32_t>(both >> (shift & 31u));
}

}  // namespace tazmer::device_emulation

#define TZ_GLOBAL
#define TZ_GRID_CONSTANT
#define TZ_DEVICE inline
#define TZ_CONSTANT inline  // the constants are defined in a header several host files include
#define TZ_GLOBAL_THREAD_ID()                                     \
    (::tazmer::device_emulation::current_thread.block_idx_x *     \
         ::tazmer::device_emulation::current_thread.block_dim_x + \
     ::tazmer::device_emulation::current_thread.thread_idx_x)
#define TZ_ATOMIC_ADD(ptr, value) ::tazmer::device_emulation::atomic_add((ptr), (value))
#define TZ_FUNNELSHIFT_R(lo, hi, shift) \
    ::tazmer::device_emulation::funnelshift_r((lo), (hi), (shift))
#define TZ_BSWAP32(x) __builtin_bswap32(x)
#define TZ_NOINLINE inline __attribute__((noinline))
#define TZ_UNROLL _Pragma("GCC unroll 16")

#endif
