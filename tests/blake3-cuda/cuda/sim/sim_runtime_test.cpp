// The stand-in runtime's own contract: CUDA's error values, device flags, the occupancy
// model, and stream ordering (arguments copied at launch, legacy default stream against
// blocking streams), checked with small test kernels.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "cuda/kernel/device_portability.hpp"
#include "cuda/sim/catalog.hpp"
#include "cuda/sim/testing.hpp"

namespace tazmer::cuda_sim {
namespace {

using namespace std::chrono_literals;

// --- test kernels -------------------------------------------------------------------------

std::atomic<bool> gate_open{false};
// Each device keeps its own copy of this symbol, and kernels read that copy. Host writes set the
// value a device sees until it is copied to.
std::uint32_t test_symbol = 0;  // a "constant" the kernels read

// Holds its stream until the test opens the gate (bounded, so a faulty test cannot hang).
void wait_for_gate(void**) {
    // Bounded at 2000 one-millisecond sleeps, about two seconds, after which the kernel returns
    // even if the gate stays shut.
    for (int i = 0; i < 2000 && !gate_open.load(); ++i) std::this_thread::sleep_for(1ms);
}

// out[0] = value argument, out[1] = test_symbol as the running device holds it.
void record_value_and_symbol(void** args) {
    // Each `args` entry points at an argument's value. Entry 0 holds the address of the output
    // pointer, so it is dereferenced once to get that pointer.
    auto* out = *static_cast<std::uint32_t**>(args[0]);
    out[0] = *static_cast<std::uint32_t*>(args[1]);
    // Reads the running device's copy of the symbol, not the host variable.
    out[1] = device_emulation::device_constant(test_symbol);
}

// Counts each global thread id.
void count_thread(void** args) {
    auto* counts = *static_cast<std::uint32_t**>(args[0]);
    const auto& t = device_emulation::current_thread;
    // The global id is block × block size + thread. A 3 × 5 grid covers indices 0 to 14 of the
    // count array.
    ++counts[t.block_idx_x * t.block_dim_x + t.thread_idx_x];
}

void sleep_a_millisecond(void**) {
    std::this_thread::sleep_for(1ms);
}

// The host function's address serves as the kernel handle, both when registering and when
// launching.
const void* handle(device_emulation::HostKernelEntry entry) {
    return reinterpret_cast<const void*>(entry);
}

class SimRuntimeTest : public ::testing::Test {
  protected:
    // Registration runs once for the suite. Each list gives the byte size of every argument, so
    // kernels without arguments register an empty list.
    static void SetUpTestSuite() {
        register_kernel(handle(&wait_for_gate), {});
        register_kernel(handle(&record_value_and_symbol),
                        {{sizeof(std::uint32_t*), sizeof(std::uint32_t)}});
        register_kernel(handle(&count_thread), {{sizeof(std::uint32_t*)}});
        register_kernel(handle(&sleep_a_millisecond), {});
        register_symbol(&test_symbol, sizeof test_symbol);
    }

    // Each test starts with two 8.6 devices of two multiprocessors each.
    void SetUp() override { use_devices("2", "8.6", "2"); }
    // Injected failures and loss or hang settings are cleared before the reload, since
    // `reload_devices` reads the environment. This keeps them from leaking into the next test.
    void TearDown() override {
        testing::clear_injected_failures();
        unsetenv("TAZMER_SIM_LOSE_DEVICE");
        unsetenv("TAZMER_SIM_HANG_DEVICE");
        use_devices("2", "8.6", "2");
    }

    static void use_devices(const char* count, const char* compute, const char* sms) {
        setenv("TAZMER_SIM_DEVICES", count, 1);
        setenv("TAZMER_SIM_COMPUTE", compute, 1);
        setenv("TAZMER_SIM_SMS", sms, 1);
        // The settings take effect only on reload.
        ASSERT_TRUE(testing::reload_devices());
        // Only a count of "0" leaves no device 0. The following `cudaGetLastError` clears the
        // error recorded by `cudaSetDevice`.
        ASSERT_EQ(cudaSetDevice(0), count[0] == '0' ? cudaErrorInvalidDevice : cudaSuccess);
        (void)cudaGetLastError();
    }

    // Uses `EXPECT_EQ` because `ASSERT_EQ` cannot appear in a function that returns a value.
    static cudaStream_t new_stream(unsigned flags = cudaStreamDefault) {
        cudaStream_t stream = nullptr;
        EXPECT_EQ(cudaStreamCreateWithFlags(&stream, flags), cudaSuccess);
        return stream;
    }
};

TEST_F(SimRuntimeTest, ErrorsCarryCudaValuesAndTexts) {
    // Device 2 is out of range when only devices 0 and 1 exist.
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
    // The last error is returned once and then resets to `cudaSuccess`.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    int bogus_stream_object = 0;
    const auto bogus = reinterpret_cast<cudaStream_t>(&bogus_stream_object);
    // The address of an int is not a stream the runtime created.
    EXPECT_EQ(cudaStreamSynchronize(bogus), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(bogus), cudaErrorInvalidResourceHandle);

    const std::array<std::uint8_t, 8> bytes{};
    // `bytes` was never registered as a symbol.
    EXPECT_EQ(
        cudaMemcpyToSymbolAsync(bytes.data(), bytes.data(), 4, 0, cudaMemcpyHostToDevice, nullptr),
        cudaErrorInvalidSymbol);
    // Offset 1 plus 4 bytes runs past the 4-byte symbol.
    EXPECT_EQ(
        cudaMemcpyToSymbolAsync(&test_symbol, bytes.data(), 4, 1, cudaMemcpyHostToDevice, nullptr),
        cudaErrorInvalidValue);

    std::uint32_t* out = nullptr;
    std::uint32_t value = 0;
    void* args[] = {&out, &value};
    // The handle of an unregistered function is not a kernel.
    EXPECT_EQ(cudaLaunchKernel(bytes.data(), dim3(1), dim3(1), args, 0, nullptr),
              cudaErrorInvalidDeviceFunction);
    // A zero-sized grid is refused, and so is a block of 1025 threads, one above the 1024 limit.
    EXPECT_EQ(
        cudaLaunchKernel(handle(&record_value_and_symbol), dim3(0), dim3(1), args, 0, nullptr),
        cudaErrorInvalidConfiguration);
    EXPECT_EQ(
        cudaLaunchKernel(handle(&record_value_and_symbol), dim3(1), dim3(1025), args, 0, nullptr),
        cudaErrorInvalidConfiguration);

    // Unmapped pinned memory has no device address.
    void* host = nullptr;
    void* device = nullptr;
    ASSERT_EQ(cudaHostAlloc(&host, 64, cudaHostAllocDefault), cudaSuccess);
    EXPECT_EQ(cudaHostGetDevicePointer(&device, host, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
    // A second free of the same buffer is rejected instead of being ignored.
    EXPECT_EQ(cudaFreeHost(host), cudaErrorInvalidValue);
}

TEST_F(SimRuntimeTest, InjectedFailureHitsTheNamedCallOnceAfterTheSkippedOnes) {
    // The injected error fails the named call once, after letting one call through. Here that
    // means the second call fails and the third succeeds again.
    testing::inject_failure("cudaGetDevice", cudaErrorLaunchFailure, 1);
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(cudaGetDevice(&device), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
}

TEST_F(SimRuntimeTest, DeviceFlagsAreFixedOnceTheDeviceIsUsed) {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
    // Before the device is used, its flags can still be changed back and forth.
    EXPECT_EQ(cudaSetDeviceFlags(0), cudaSuccess);  // not used yet: may change
    // Creating a stream counts as using the device. After that, a different flags value is
    // refused, while setting the current value (0) still succeeds.
    cudaStream_t stream = new_stream();
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceMapHost), cudaErrorSetOnActiveProcess);
    EXPECT_EQ(cudaSetDeviceFlags(0), cudaSuccess);  // unchanged
    unsigned flags = 99;
    EXPECT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
    EXPECT_EQ(flags, 0u);

    // Without cudaDeviceMapHost a mapped buffer gets no device address.
    void* host = nullptr;
    void* device = nullptr;
    // The allocation asks for mapping, but device 1 lacks `cudaDeviceMapHost`, so there is no
    // device address.
    ASSERT_EQ(cudaHostAlloc(&host, 64, cudaHostAllocMapped), cudaSuccess);
    EXPECT_EQ(cudaHostGetDevicePointer(&device, host, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);

    // Device 0 is independent of device 1.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&host, 64, cudaHostAllocMapped), cudaSuccess);
    // With `cudaDeviceMapHost`, the device address equals the host address, including for a
    // pointer inside the buffer.
    ASSERT_EQ(cudaHostGetDevicePointer(&device, static_cast<char*>(host) + 8, 0), cudaSuccess);
    EXPECT_EQ(device, static_cast<char*>(host) + 8);
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

TEST_F(SimRuntimeTest, DevicesComeFromTheEnvironment) {
    // Three devices of compute 7.5, each with five multiprocessors.
    use_devices("3", "7.5", "5");
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    cudaDeviceProp properties{};
    ASSERT_EQ(cudaGetDeviceProperties(&properties, 2), cudaSuccess);
    EXPECT_EQ(properties.major, 7);
    EXPECT_EQ(properties.minor, 5);
    EXPECT_EQ(properties.multiProcessorCount, 5);
    int threads = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&threads, cudaDevAttrMaxThreadsPerMultiProcessor, 2),
              cudaSuccess);
    // 7.5 devices hold 1024 threads per multiprocessor. This is the limit behind the 1024 / 128 =
    // 8 occupancy case below.
    EXPECT_EQ(threads, 1024);
    // The bus number in the PCI id follows the device index.
    for (const auto& [device, expected] : {std::pair{0, "0000:00:00.0"}, {2, "0000:02:00.0"}}) {
        char bus[16] = {};
        ASSERT_EQ(cudaDeviceGetPCIBusId(bus, sizeof bus, device), cudaSuccess);
        EXPECT_STREQ(bus, expected);
    }
    char bus[16] = {};
    EXPECT_EQ(cudaDeviceGetPCIBusId(bus, sizeof bus, 3), cudaErrorInvalidDevice);

    use_devices("0", "8.6", "2");
    count = 7;
    // With no devices, the count call fails with `cudaErrorNoDevice` and still sets the count to
    // 0.
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);

    // A compute capability that is not a number makes every later call an initialisation error.
    setenv("TAZMER_SIM_COMPUTE", "eight", 1);
    ASSERT_TRUE(testing::reload_devices());
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInitializationError);
}

TEST_F(SimRuntimeTest, OccupancyIsLimitedByThreadAndBlockSlots) {
    struct Case {
        const char* compute;
        int block_size;
        int blocks;
    };
    // Resident blocks are the smaller of the block-slot limit and thread slots ÷ block size, with
    // the block size rounded up to whole 32-thread warps. For 8.6 with 33 threads: 1536 / 64 = 24,
    // capped by the 16 block slots.
    const Case cases[] = {
        {"8.6", 64, 16},   // block slots
        {"8.6", 33, 16},   // whole warps: counted as 64
        {"8.6", 512, 3},   // thread slots: 1536 / 512
        {"8.6", 1024, 1},  //
        {"8.6", 1025, 0},  // above the kernel's maximum
        {"7.5", 128, 8},   // 1024 / 128
        {"9.0", 128, 16},  // 2048 / 128
    };
    for (const Case& c : cases) {
        // Reloaded per case so each case's compute capability applies.
        use_devices("1", c.compute, "2");
        int blocks = -1;
        EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                      &blocks, handle(&count_thread), c.block_size, 0, cudaOccupancyDefault),
                  cudaSuccess);
        EXPECT_EQ(blocks, c.blocks) << c.compute << " block " << c.block_size;
    }
}

TEST_F(SimRuntimeTest, LaunchRunsEveryThreadOfTheGridOnce) {
    std::array<std::uint32_t, 3 * 5> counts{};
    std::uint32_t* counts_ptr = counts.data();
    void* args[] = {&counts_ptr};
    cudaStream_t stream = new_stream();
    ASSERT_EQ(cudaLaunchKernel(handle(&count_thread), dim3(3), dim3(5), args, 0, stream),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // Every one of the 15 threads runs exactly once: none skipped, none repeated.
    for (const std::uint32_t count : counts) EXPECT_EQ(count, 1u);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(SimRuntimeTest, ArgumentsAreTakenWhenTheLaunchIsIssued) {
    gate_open = false;
    cudaStream_t stream = new_stream();
    // The gate kernel holds the stream, so the next launch is queued behind it and has not run
    // yet.
    ASSERT_EQ(cudaLaunchKernel(handle(&wait_for_gate), dim3(1), dim3(1), nullptr, 0, stream),
              cudaSuccess);
    std::array<std::uint32_t, 2> out{};
    std::uint32_t* out_ptr = out.data();
    std::uint32_t value = 1;
    void* args[] = {&out_ptr, &value};
    ASSERT_EQ(cudaLaunchKernel(handle(&record_value_and_symbol), dim3(1), dim3(1), args, 0, stream),
              cudaSuccess);
    // This change comes after the launch was issued. `out[0]` reading 1 shows the runtime copied
    // the argument at issue time.
    value = 2;
    gate_open = true;
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(SimRuntimeTest, LegacyStreamCopyWaitsForEarlierWorkAndPrecedesLaterWork) {
    gate_open = false;
    test_symbol = 10;
    cudaStream_t stream = new_stream();
    std::array<std::uint32_t, 2> before{};
    std::array<std::uint32_t, 2> after{};
    std::uint32_t* before_ptr = before.data();
    std::uint32_t* after_ptr = after.data();
    std::uint32_t value = 0;
    void* before_args[] = {&before_ptr, &value};
    void* after_args[] = {&after_ptr, &value};

    // The gate kernel holds the blocking stream, so the first recording kernel cannot run yet.
    ASSERT_EQ(cudaLaunchKernel(handle(&wait_for_gate), dim3(1), dim3(1), nullptr, 0, stream),
              cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(handle(&record_value_and_symbol), dim3(1), dim3(1), before_args, 0,
                               stream),
              cudaSuccess);
    // The copy on the legacy default stream (null) must wait for the earlier work on the blocking
    // stream. It runs on its own thread so the test can keep going and open the gate.
    auto copy = std::async(std::launch::async, [] {
        std::uint32_t new_value = 20;
        return cudaMemcpyToSymbolAsync(&test_symbol, &new_value, sizeof new_value, 0,
                                       cudaMemcpyHostToDevice, nullptr);
    });
    // After 50 ms the copy is still waiting, which shows it is held behind the gated stream.
    EXPECT_EQ(copy.wait_for(50ms), std::future_status::timeout);
    gate_open = true;
    EXPECT_EQ(copy.get(), cudaSuccess);

    ASSERT_EQ(
        cudaLaunchKernel(handle(&record_value_and_symbol), dim3(1), dim3(1), after_args, 0, stream),
        cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // The kernel issued before the copy sees the old value (10), and the kernel issued after it
    // sees the new one (20).
    EXPECT_EQ(before[1], 10u);
    EXPECT_EQ(after[1], 20u);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// A lost device fails every call for it, and keeps failing; the work queued on it fails at
// once, and a constant copy on another device is not held back by it.
TEST_F(SimRuntimeTest, LostDeviceFailsEveryCallAndItsQueuedWorkWithoutHoldingBackOthers) {
    // Device 1 is set to be lost partway through the 3000-block launch below. This is the form
    // without the trailing "l", unlike the launch-count form in the next test.
    setenv("TAZMER_SIM_LOSE_DEVICE", "1:0.3", 1);
    use_devices("2", "8.6", "2");
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaStream_t stream = new_stream();
    // Three seconds of work unless the loss cuts it short.
    ASSERT_EQ(
        cudaLaunchKernel(handle(&sleep_a_millisecond), dim3(3000), dim3(1), nullptr, 0, stream),
        cudaSuccess);
    // The async thread selects device 0 itself, since the current device is set per host thread.
    // Its legacy-stream copy must not wait for device 1's queued work.
    auto copy_on_device_0 = std::async(std::launch::async, [] {
        EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
        std::uint32_t value = 5;
        return cudaMemcpyToSymbolAsync(&test_symbol, &value, sizeof value, 0,
                                       cudaMemcpyHostToDevice, nullptr);
    });
    // The two-second bound is shorter than the three seconds of queued work on device 1.
    ASSERT_EQ(copy_on_device_0.wait_for(2s), std::future_status::ready)
        << "the copy waited for the lost device's queued work";
    EXPECT_EQ(copy_on_device_0.get(), cudaSuccess);

    // Once lost, the device fails every call, including new launches and attempts to select it
    // again.
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaLaunchKernel(handle(&sleep_a_millisecond), dim3(1), dim3(1), nullptr, 0, stream),
              cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorLaunchFailure);
    cudaDeviceProp properties{};
    EXPECT_EQ(cudaGetDeviceProperties(&properties, 1), cudaErrorLaunchFailure);
    // Only the lost device fails; device 0's properties are still returned.
    EXPECT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
    // Host resources are still released.
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// The launch-count form: the launches before the count run; the device is lost as the
// next is issued, so that one's work fails and every later call fails at once.
TEST_F(SimRuntimeTest, DeviceLostAfterItsLaunchCountRunsThoseLaunchesOnly) {
    // Device 1 runs two launches. It is lost when the third is issued.
    setenv("TAZMER_SIM_LOSE_DEVICE", "1:2l", 1);
    use_devices("2", "8.6", "2");
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaStream_t stream = new_stream();
    for (int launch = 0; launch < 2; ++launch) {
        ASSERT_EQ(
            cudaLaunchKernel(handle(&sleep_a_millisecond), dim3(2), dim3(1), nullptr, 0, stream),
            cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess) << launch;
    }
    // The third launch is still accepted when issued; its failure shows up at the synchronisation.
    EXPECT_EQ(cudaLaunchKernel(handle(&sleep_a_millisecond), dim3(2), dim3(1), nullptr, 0, stream),
              cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaLaunchKernel(handle(&sleep_a_millisecond), dim3(1), dim3(1), nullptr, 0, stream),
              cudaErrorLaunchFailure);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess) << "the other device mines on";
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(SimRuntimeTest, MalformedDeviceLossIsAnInitialisationError) {
    for (const char* text :
         {"2:1", "1", "1:-1", "1:x", "1:3,", "a:1", ":1", "1:1e12", "1:l", "1:-1l", "1:2.5l"}) {
        SCOPED_TRACE(text);
        setenv("TAZMER_SIM_LOSE_DEVICE", text, 1);
        ASSERT_TRUE(testing::reload_devices());
        int count = 0;
        EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInitializationError);
    }
    // Entries are separated by commas, one per device. "1:0" loses device 1 at once, while device
    // 0 can still be selected for now.
    setenv("TAZMER_SIM_LOSE_DEVICE", "0:100,1:0", 1);
    ASSERT_TRUE(testing::reload_devices());
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorLaunchFailure);
}

// Each device has its own constant memory: a copy to one device is seen by its kernels
// only, and a symbol a device never wrote keeps its defined value there.
TEST_F(SimRuntimeTest, EachDeviceHasItsOwnConstantMemory) {
    // The host value at the time the devices are used is the value a device keeps until a copy to
    // it.
    test_symbol = 3;
    const auto run_on = [](int device, std::optional<std::uint32_t> copied) {
        EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
        if (copied) {
            EXPECT_EQ(cudaMemcpyToSymbolAsync(&test_symbol, &*copied, sizeof *copied, 0,
                                              cudaMemcpyHostToDevice, nullptr),
                      cudaSuccess);
        }
        cudaStream_t stream = new_stream();
        std::array<std::uint32_t, 2> out{};
        std::uint32_t* out_ptr = out.data();
        std::uint32_t value = 0;
        void* args[] = {&out_ptr, &value};
        EXPECT_EQ(
            cudaLaunchKernel(handle(&record_value_and_symbol), dim3(1), dim3(1), args, 0, stream),
            cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        return out[1];
    };
    // Device 1 still sees 3 after device 0 gets 7, and device 0 keeps its 7 after device 1 gets 9.
    EXPECT_EQ(run_on(0, 7u), 7u);
    EXPECT_EQ(run_on(1, std::nullopt), 3u);
    EXPECT_EQ(run_on(1, 9u), 9u);
    EXPECT_EQ(run_on(0, std::nullopt), 7u);
    // Copies go to the devices only; the host variable keeps its 3.
    EXPECT_EQ(test_symbol, 3u) << "a copy wrote the host's variable";
}

// After its allowance of launches a hung device's launches never finish: a synchronisation
// on its stream waits for good, while the other device copies, launches and synchronises.
TEST_F(SimRuntimeTest, HungDeviceHoldsItsOwnStreamsOnly) {
    // Device 1 completes one launch; every later launch on it never finishes.
    setenv("TAZMER_SIM_HANG_DEVICE", "1:1", 1);
    use_devices("2", "8.6", "2");
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaStream_t hung = new_stream();
    std::array<std::uint32_t, 2> out{};
    std::uint32_t* out_ptr = out.data();
    std::uint32_t value = 1;
    void* args[] = {&out_ptr, &value};
    const void* kernel = handle(&record_value_and_symbol);
    ASSERT_EQ(cudaLaunchKernel(kernel, dim3(1), dim3(1), args, 0, hung), cudaSuccess);
    // The first launch falls within the allowance, so it runs and the synchronisation returns.
    ASSERT_EQ(cudaStreamSynchronize(hung), cudaSuccess);
    EXPECT_EQ(out[0], 1u);

    value = 2;
    // This launch is past the allowance and never finishes.
    ASSERT_EQ(cudaLaunchKernel(kernel, dim3(1), dim3(1), args, 0, hung), cudaSuccess);
    // The waiting thread never returns, so it is left behind rather than joined.
    std::promise<cudaError_t> synchronised;
    std::future<cudaError_t> waiting = synchronised.get_future();
    // The thread selects device 1 itself, because the current device is set per host thread. It is
    // detached because it never returns.
    std::thread([hung, promise = std::move(synchronised)]() mutable {
        if (cudaSetDevice(1) == cudaSuccess) promise.set_value(cudaStreamSynchronize(hung));
    }).detach();

    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    std::uint32_t copied = 4;
    // Device 0 must accept a legacy-stream copy while device 1 has a launch that never finishes.
    EXPECT_EQ(cudaMemcpyToSymbolAsync(&test_symbol, &copied, sizeof copied, 0,
                                      cudaMemcpyHostToDevice, nullptr),
              cudaSuccess);
    cudaStream_t healthy = new_stream();
    std::array<std::uint32_t, 2> healthy_out{};
    std::uint32_t* healthy_ptr = healthy_out.data();
    void* healthy_args[] = {&healthy_ptr, &value};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(cudaLaunchKernel(kernel, dim3(1), dim3(1), healthy_args, 0, healthy),
                  cudaSuccess);
    }
    EXPECT_EQ(cudaStreamSynchronize(healthy), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The healthy launches read `value` as 2 and device 0's copy of the symbol as 4.
    EXPECT_EQ(healthy_out[0], 2u);
    EXPECT_EQ(healthy_out[1], 4u);
    EXPECT_EQ(cudaStreamDestroy(healthy), cudaSuccess);

    // Nothing can show "never" but a bounded wait; the device 0 work above took longer.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // `out` still holds the first launch's 1, so the second launch never wrote it.
    EXPECT_EQ(out[0], 1u) << "the hung launch ran";
    // Destroying the hung stream returns; its thread stays blocked, as the device would.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // Destroying the stream returns at once even though its synchronisation never does.
    EXPECT_EQ(cudaStreamDestroy(hung), cudaSuccess);
}

TEST_F(SimRuntimeTest, MalformedHangIsAnInitialisationError) {
    // Each spelling must be rejected: an index past the two devices, a missing or empty part, a
    // negative or non-numeric value, or a trailing comma.
    for (const char* text : {"2:1", "1", "1:-1", "1:x", "0:1,", ":3"}) {
        SCOPED_TRACE(text);
        setenv("TAZMER_SIM_HANG_DEVICE", text, 1);
        ASSERT_TRUE(testing::reload_devices());
        int count = 0;
        EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInitializationError);
    }
}

}  // namespace
}  // namespace tazmer::cuda_sim
