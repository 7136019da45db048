// The stand-in CUDA runtime. Model, in short (README.md has the long form):
// - Each stream is an in-order queue run by a host thread of its own. The legacy default
//   stream (null) is work done on the calling thread once every blocking stream of the
//   device has finished what was queued before, while those streams wait for it.
// - Pinned host memory is ordinary host memory; its device address is its host address.
// - Each device has its own constant memory: a copy to a symbol writes that device's image
//   of it, which its kernels read through device_emulation::device_constant. Nothing of
//   one device (its legacy-stream work, a copy, a hung launch) waits for another device.
// - A launch copies its arguments (sizes from the catalog) and later runs the host kernel
//   entry once per device thread, one after another, on the stream's thread.
// - A device named in TAZMER_SIM_LOSE_DEVICE is lost from its time (or the launch after
//   its count) on: every call for it
//   fails with cudaErrorLaunchFailure and its queued kernels stop between blocks.
// - A device named in TAZMER_SIM_HANG_DEVICE hangs after that many launches: each later
//   launch of it never finishes, so its stream (and every wait on it) is held forever.
// - cudaStreamDestroy returns at once; the stream's queued work finishes on its own.

#include <cuda_runtime_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <variant>

#include "cuda/kernel/device_portability.hpp"
#include "cuda/sim/catalog.hpp"
#include "cuda/sim/sim_state.hpp"

namespace tazmer::cuda_sim {

// The single shared state, made on first use; a function-local static is initialised once even
// under concurrent first calls, and the device list is loaded under the state's own lock. The
// object is never deleted.
SimState& state() {
    static SimState* const instance = [] {
        auto* created = new SimState;
        std::lock_guard lock(created->mutex);
        load_devices(*created);
        return created;
    }();
    return *instance;
}

// Caller holds s.mutex. A malformed environment empties the device list and keeps the error text,
// after which api_call fails every call with cudaErrorInitializationError.
void load_devices(SimState& s) {
    auto loaded = devices_from_environment();
    if (auto* devices = std::get_if<std::vector<SimDevice>>(&loaded)) {
        s.devices = std::move(*devices);
        s.init_error.clear();
    } else {
        s.devices.clear();
        s.init_error = std::get<std::string>(loaded);
        std::fprintf(stderr, "cuda sim: %s\n", s.init_error.c_str());
    }
}

namespace {

// Must equal the alignment passed to operator delete in cudaFreeHost, or the aligned new/delete
// pair would not match.
constexpr std::size_t kPinnedAlignment = 256;
// Flag bits cudaHostAlloc accepts; a set bit outside these makes it return cudaErrorInvalidValue.
constexpr unsigned kKnownHostAllocFlags = cudaHostAllocPortable | cudaHostAllocMapped | 0x04;
// Flag bits cudaSetDeviceFlags accepts; any other set bit is rejected before the device is looked
// at.
constexpr unsigned kKnownDeviceFlags = 0x07 | cudaDeviceMapHost | 0x10;

// Per host thread, as in CUDA: each thread starts on device 0 and keeps its own last error.
thread_local int current_device = 0;
thread_local cudaError_t last_error = cudaSuccess;

// Returns status unchanged, so every exit path can be wrapped in it; only real failures overwrite
// the thread's last error.
cudaError_t remember(cudaError_t status) {
    // "Not ready" answers a query; CUDA does not keep it as an error either.
    if (status != cudaSuccess && status != cudaErrorNotReady) last_error = status;
    return status;
}

// Caller holds s.mutex. A failure registered for a call name lets calls_to_skip calls succeed and
// then fails exactly one before it is removed; with calls_to_skip 2 the third call fails and the
// fourth succeeds again.
cudaError_t take_injected_failure(SimState& s, std::string_view call) {
    const auto found = s.injected_failures.find(call);
    if (found == s.injected_failures.end()) return cudaSuccess;
    if (found->second.calls_to_skip > 0) {
        --found->second.calls_to_skip;
        return cudaSuccess;
    }
    const cudaError_t error = found->second.error;
    s.injected_failures.erase(found);
    return error;
}

// Every API call: environment errors and injected failures first, then the body, which
// takes the state under its lock only as long as it needs.
template <typename Body>
cudaError_t api_call(std::string_view name, Body&& body) noexcept {
    // No exception may leave an extern "C" function, so an out-of-memory in a body becomes
    // cudaErrorMemoryAllocation and any other throw becomes cudaErrorUnknown.
    try {
        SimState& s = state();
        {
            // The lock is released before the body runs; bodies take it again themselves so they
            // can wait on streams without holding it.
            std::lock_guard lock(s.mutex);
            if (!s.init_error.empty()) return remember(cudaErrorInitializationError);
            if (const cudaError_t injected = take_injected_failure(s, name)) {
                return remember(injected);
            }
        }
        return remember(body(s));
    } catch (const std::bad_alloc&) {
        return remember(cudaErrorMemoryAllocation);
    } catch (...) {
        return remember(cudaErrorUnknown);
    }
}

using LossTime = std::optional<std::chrono::steady_clock::time_point>;

// The same test as SimDevice::lost, but on a copy of lost_at taken under the lock, so it can be
// asked after the lock is gone, for example at the end of a wait.
bool lost_by_now(const LossTime& lost_at) {
    return lost_at && std::chrono::steady_clock::now() >= *lost_at;
}

// Rejects negative and too-large indices alike; the pointer points into s.devices and is used only
// while s.mutex is held.
SimDevice* device_at(SimState& s, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= s.devices.size()) return nullptr;
    return &s.devices[static_cast<std::size_t>(index)];
}

// Caller holds s.mutex; events are kept only while recording is switched on.
void record_event(SimState& s, testing::ApiEvent event) {
    if (s.recording) s.events.push_back(event);
}

// Caller holds s.mutex. Returns shared owners, so the streams outlive a concurrent
// cudaStreamDestroy while the caller waits on them without the lock.
std::vector<std::shared_ptr<SimStream>> streams_where(
    SimState& s, const std::function<bool(const SimStream&)>& wanted) {
    std::vector<std::shared_ptr<SimStream>> selected;
    for (const auto& [handle, stream] : s.streams) {
        if (wanted(*stream)) selected.push_back(stream);
    }
    return selected;
}

// Non-blocking streams are left out: as in CUDA they do not order themselves against the legacy
// default stream.
std::vector<std::shared_ptr<SimStream>> blocking_streams(SimState& s, int device) {
    return streams_where(s, [device](const SimStream& stream) {
        return stream.blocking() && stream.device() == device;
    });
}

// The constant memory of the device whose kernel this stream thread runs; its blocks
// read it under its shared lock. A symbol the device never wrote is read where it is defined.
thread_local ConstantMemory* running_constants = nullptr;

// Called only while ReadConstantsOf has set running_constants on this thread; a symbol the device
// never wrote is read at its own definition, which holds its initial bytes.
const void* running_device_constant(const void* symbol) {
    const auto found = running_constants->images.find(symbol);
    return found == running_constants->images.end() ? symbol : found->second.data();
}

// A launch of a hung device: it never finishes, and neither does anything queued behind it.
[[noreturn]] void hang_forever() {
    // Nothing ever notifies this local condition variable; the loop absorbs spurious wake-ups, so
    // the thread stays here for good.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (;;) never.wait(lock);
}

// arrived counts the streams whose barrier task has started; released lets those tasks finish so
// their streams move on.
struct LegacyGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;
};

// Runs work as legacy-default-stream work of one device: after everything already queued
// on its blocking streams and before anything queued on them later.
void run_as_legacy_work(std::mutex& legacy_mutex,
                        const std::vector<std::shared_ptr<SimStream>>& streams,
                        const std::function<void()>& work) {
    // Serialises legacy work of one device: if piece A's barrier were queued first on stream 1 and
    // piece B's first on stream 2, each piece would wait for a stream held by the other.
    std::lock_guard serial(legacy_mutex);
    auto gate = std::make_shared<LegacyGate>();
    // One barrier per blocking stream; it blocks that stream's thread, so nothing queued after
    // this point runs until release.
    for (const auto& stream : streams) {
        stream->enqueue([gate] {
            std::unique_lock lock(gate->mutex);
            ++gate->arrived;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->released; });
        });
    }
    {
        // Returns once every stream has drained its earlier work and reached the barrier; with no
        // blocking streams, 0 == 0 and it passes at once.
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->arrived == streams.size(); });
    }
    // Releases the streams in a destructor, so they move on even if work throws; otherwise every
    // blocking stream of the device would stay stuck.
    struct Release {
        LegacyGate& gate;
        ~Release() {
            {
                std::lock_guard lock(gate.mutex);
                gate.released = true;
            }
            gate.changed.notify_all();
        }
    } release{*gate};
    // Runs on the calling thread while the device's blocking streams are held at their barriers.
    work();
}

// A launch's arguments, copied when it is issued as the real runtime does.
class PackedArguments {
  public:
    // Each argument gets whole max_align_t slots so every copy is aligned for any type; with a
    // 16-byte max_align_t, sizes {8, 4, 20} get offsets 0, 1 and 2 and four slots in all.
    PackedArguments(const std::vector<std::size_t>& sizes, void** args) {
        std::vector<std::size_t> offsets;
        std::size_t slots = 0;
        for (const std::size_t size : sizes) {
            offsets.push_back(slots);
            slots += (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        }
        // Sized once before any address is taken, so the pointers stay valid for the object's
        // life.
        storage_.resize(slots);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            void* slot = &storage_[offsets[i]];
            // args[i] must point to at least sizes[i] readable bytes; the catalog's sizes are
            // trusted to match the kernel.
            std::memcpy(slot, args[i], sizes[i]);
            pointers_.push_back(slot);
        }
    }
    void** pointers() { return pointers_.data(); }

  private:
    std::vector<std::max_align_t> storage_;
    std::vector<void*> pointers_;
};

// Resolves a stream argument for the current device: null is the legacy default stream.
cudaError_t resolve_stream(SimState& s, cudaStream_t handle, std::shared_ptr<SimStream>& out) {
    // For null, out stays empty, which callers read as the legacy default stream.
    if (handle == nullptr) return cudaSuccess;
    const auto found = s.streams.find(handle);
    // A stream belongs to the device that was current when it was made; using it while another
    // device is current is an invalid handle.
    if (found == s.streams.end() || found->second->device() != current_device) {
        return cudaErrorInvalidResourceHandle;
    }
    out = found->second;
    return cudaSuccess;
}

}  // namespace
}  // namespace tazmer::cuda_sim

using namespace tazmer::cuda_sim;
using tazmer::cuda_sim::testing::ApiEvent;
using tazmer::cuda_sim::testing::EventKind;

extern "C" {

// The count is written even when it is zero, alongside cudaErrorNoDevice.
cudaError_t cudaGetDeviceCount(int* count) {
    return api_call("cudaGetDeviceCount", [&](SimState& s) {
        if (count == nullptr) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        *count = static_cast<int>(s.devices.size());
        return s.devices.empty() ? cudaErrorNoDevice : cudaSuccess;
    });
}

cudaError_t cudaSetDevice(int device) {
    return api_call("cudaSetDevice", [&](SimState& s) {
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        // A lost device cannot be selected; on any failure the thread's current device stays as it
        // was.
        if (dev->lost()) return cudaErrorLaunchFailure;
        current_device = device;
        return cudaSuccess;
    });
}

cudaError_t cudaGetDevice(int* device) {
    return api_call("cudaGetDevice", [&](SimState& s) {
        if (device == nullptr) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        // With no devices, the default current device 0 is out of range, so this reports
        // cudaErrorNoDevice.
        if (device_at(s, current_device) == nullptr) return cudaErrorNoDevice;
        *device = current_device;
        return cudaSuccess;
    });
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
    return api_call("cudaSetDeviceFlags", [&](SimState& s) {
        // Unknown bits are rejected before the device is looked at.
        if ((flags & ~kKnownDeviceFlags) != 0) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, current_device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        // Once the device is active, only the flags it already has may be set again; resetting
        // identical flags still succeeds.
        if (dev->active && dev->flags != flags) return cudaErrorSetOnActiveProcess;
        dev->flags = flags;
        return cudaSuccess;
    });
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
    return api_call("cudaGetDeviceFlags", [&](SimState& s) {
        if (flags == nullptr) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, current_device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        *flags = dev->flags;
        return cudaSuccess;
    });
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    return api_call("cudaGetDeviceProperties", [&](SimState& s) {
        if (prop == nullptr) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        *prop = dev->properties;
        return cudaSuccess;
    });
}

// Stand-in device K sits on bus K, so tests can tell devices apart by slot.
cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device) {
    return api_call("cudaDeviceGetPCIBusId", [&](SimState& s) {
        if (pciBusId == nullptr || len <= 0) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        // snprintf cuts the text to fit len bytes; device 10 gives "0000:0a:00.0", which needs 13
        // bytes with its terminator.
        std::snprintf(pciBusId, static_cast<std::size_t>(len), "0000:%02x:00.0",
                      static_cast<unsigned>(device));
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    return api_call("cudaDeviceGetAttribute", [&](SimState& s) {
        if (value == nullptr) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        const cudaDeviceProp& p = dev->properties;
        switch (attr) {
            case cudaDevAttrMaxThreadsPerBlock:
                *value = p.maxThreadsPerBlock;
                break;
            case cudaDevAttrWarpSize:
                *value = p.warpSize;
                break;
            case cudaDevAttrMultiProcessorCount:
                *value = p.multiProcessorCount;
                break;
            case cudaDevAttrMaxThreadsPerMultiProcessor:
                *value = p.maxThreadsPerMultiProcessor;
                break;
            case cudaDevAttrComputeCapabilityMajor:
                *value = p.major;
                break;
            case cudaDevAttrComputeCapabilityMinor:
                *value = p.minor;
                break;
            default:
                return cudaErrorInvalidValue;
        }
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceSynchronize(void) {
    return api_call("cudaDeviceSynchronize", [&](SimState& s) {
        std::vector<std::shared_ptr<SimStream>> streams;
        LossTime lost_at;
        {
            std::lock_guard lock(s.mutex);
            // Only the streams are copied under the lock; the waits below run without it so other
            // threads' calls go on.
            SimDevice* dev = device_at(s, current_device);
            if (dev == nullptr) return cudaErrorInvalidDevice;
            if (dev->lost()) return cudaErrorLaunchFailure;
            dev->active = true;
            const int device = current_device;
            streams =
                streams_where(s, [device](const SimStream& st) { return st.device() == device; });
            record_event(s, ApiEvent{EventKind::DeviceSynchronize, device, 0});
            lost_at = dev->lost_at;
        }
        // Returns only once every stream has run what was queued before; a hung stream makes this
        // wait forever.
        for (const auto& stream : streams) stream->synchronize();
        // Lost while its work ran: that work did not complete.
        return lost_by_now(lost_at) ? cudaErrorLaunchFailure : cudaSuccess;
    });
}

cudaError_t cudaGetLastError(void) {
    // Not routed through api_call: it takes no lock, ignores initialisation errors and injected
    // failures, and clears only this thread's last error.
    const cudaError_t error = last_error;
    last_error = cudaSuccess;
    return error;
}

cudaError_t cudaPeekAtLastError(void) {
    // Unlike cudaGetLastError, it leaves the stored error in place.
    return last_error;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess:
            return "no error";
        case cudaErrorInvalidValue:
            return "invalid argument";
        case cudaErrorMemoryAllocation:
            return "out of memory";
        case cudaErrorInitializationError:
            return "initialization error";
        case cudaErrorInvalidConfiguration:
            return "invalid configuration argument";
        case cudaErrorInvalidSymbol:
            return "invalid device symbol";
        case cudaErrorInsufficientDriver:
            return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorInvalidDeviceFunction:
            return "invalid device function";
        case cudaErrorNoDevice:
            return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice:
            return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle:
            return "invalid resource handle";
        case cudaErrorIllegalAddress:
            return "an illegal memory access was encountered";
        case cudaErrorLaunchTimeout:
            return "the launch timed out and was terminated";
        case cudaErrorSetOnActiveProcess:
            return "cannot set while device is active in this process";
        case cudaErrorAssert:
            return "device-side assert triggered";
        case cudaErrorHardwareStackError:
            return "hardware stack error";
        case cudaErrorIllegalInstruction:
            return "an illegal instruction was encountered";
        case cudaErrorMisalignedAddress:
            return "misaligned address";
        case cudaErrorInvalidAddressSpace:
            return "operation not supported on global/shared address space";
        case cudaErrorInvalidPc:
            return "invalid program counter";
        case cudaErrorContextIsDestroyed:
            return "context is destroyed";
        case cudaErrorLaunchFailure:
            return "unspecified launch failure";
        case cudaErrorNotSupported:
            return "operation not supported";
        case cudaErrorNotReady:
            return "device not ready";
        case cudaErrorContained:
            return "uncorrectable error contained by the hardware";
        case cudaErrorTensorMemoryLeak:
            return "tensor memory not completely freed";
        case cudaErrorMpsClientTerminated:
            return "MPS client terminated";
        case cudaErrorExternalDevice:
            return "external device error";
        case cudaErrorUnknown:
            return "unknown error";
    }
    // Reached for any value outside the switch, such as a code cast from an integer this API does
    // not name.
    return "unrecognized error code";
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    return api_call("cudaStreamCreateWithFlags", [&](SimState& s) {
        // Only cudaStreamNonBlocking may be set; without it the stream is blocking and orders
        // itself against legacy-stream work.
        if (stream == nullptr || (flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0) {
            return cudaErrorInvalidValue;
        }
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, current_device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        dev->active = true;
        auto created = std::make_shared<SimStream>(
            current_device, (flags & cudaStreamNonBlocking) == 0, s.next_stream_id++);
        // The handle is the stream object's address; the map owns the object, so the handle stays
        // valid until cudaStreamDestroy.
        const auto handle = reinterpret_cast<cudaStream_t>(created.get());
        s.streams.emplace(handle, std::move(created));
        *stream = handle;
        return cudaSuccess;
    });
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    return api_call("cudaStreamDestroy", [&](SimState& s) {
        std::shared_ptr<SimStream> doomed;
        {
            std::lock_guard lock(s.mutex);
            const auto found = s.streams.find(stream);
            if (found == s.streams.end()) return cudaErrorInvalidResourceHandle;
            doomed = std::move(found->second);
            // Erased under the lock first, so any later call with this handle gets
            // cudaErrorInvalidResourceHandle.
            s.streams.erase(found);
        }
        // As CUDA does: the call returns at once and the queued work still runs. The
        // stream's destructor waits for that work, on a thread of its own (forever when
        // its device hangs).
        std::thread([doomed = std::move(doomed)]() mutable { doomed.reset(); }).detach();
        return cudaSuccess;
    });
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    return api_call("cudaStreamSynchronize", [&](SimState& s) {
        std::shared_ptr<SimStream> target;
        std::vector<std::shared_ptr<SimStream>> legacy_waits_for;
        std::shared_ptr<std::mutex> legacy_mutex;
        LossTime lost_at;
        {
            std::lock_guard lock(s.mutex);
            SimDevice* dev = device_at(s, current_device);
            if (dev == nullptr) return cudaErrorInvalidDevice;
            if (dev->lost()) return cudaErrorLaunchFailure;
            if (const cudaError_t status = resolve_stream(s, stream, target)) return status;
            dev->active = true;
            // For the legacy stream, synchronising means running empty legacy work: it returns
            // once every blocking stream has finished its earlier work.
            if (!target) legacy_waits_for = blocking_streams(s, current_device);
            legacy_mutex = dev->legacy_mutex;
            record_event(s, ApiEvent{EventKind::StreamSynchronize, current_device,
                                     target ? target->id() : 0});
            lost_at = dev->lost_at;
        }
        if (target) {
            target->synchronize();
        } else {
            run_as_legacy_work(*legacy_mutex, legacy_waits_for, [] {});
        }
        // A device lost during the wait reports cudaErrorLaunchFailure even though the wait itself
        // returned.
        return lost_by_now(lost_at) ? cudaErrorLaunchFailure : cudaSuccess;
    });
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    return api_call("cudaEventCreateWithFlags", [&](SimState& s) {
        // Accepts any flags within the low four bits; none of them change how the event behaves.
        if (event == nullptr || (flags & ~0x0Fu) != 0) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, current_device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        auto created = std::make_shared<SimEvent>();
        const auto handle = reinterpret_cast<cudaEvent_t>(created.get());
        s.events_by_handle.emplace(handle, std::move(created));
        *event = handle;
        return cudaSuccess;
    });
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    return api_call("cudaEventDestroy", [&](SimState& s) {
        std::lock_guard lock(s.mutex);
        // A stamp still queued keeps its own reference.
        return s.events_by_handle.erase(event) == 1 ? cudaSuccess : cudaErrorInvalidResourceHandle;
    });
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    return api_call("cudaEventRecord", [&](SimState& s) {
        std::shared_ptr<SimEvent> recorded;
        std::shared_ptr<SimStream> target;
        std::vector<std::shared_ptr<SimStream>> legacy_waits_for;
        std::shared_ptr<std::mutex> legacy_mutex;
        {
            std::lock_guard lock(s.mutex);
            SimDevice* dev = device_at(s, current_device);
            if (dev == nullptr) return cudaErrorInvalidDevice;
            if (dev->lost()) return cudaErrorLaunchFailure;
            const auto found = s.events_by_handle.find(event);
            if (found == s.events_by_handle.end()) return cudaErrorInvalidResourceHandle;
            recorded = found->second;
            if (const cudaError_t status = resolve_stream(s, stream, target)) return status;
            if (!target) legacy_waits_for = blocking_streams(s, current_device);
            legacy_mutex = dev->legacy_mutex;
        }
        // Each record takes a new generation; the event counts as complete only when completed
        // catches up with recorded.
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(recorded->mutex);
            generation = ++recorded->recorded;
        }
        // An event re-recorded on another stream completes with its newest record: an
        // older record reached later (its stream was behind) must not undo that.
        std::function<void()> stamp = [recorded, generation] {
            std::lock_guard lock(recorded->mutex);
            // Recorded first on stream A (generation 1), then on B (2): if B's stamp runs first,
            // completed becomes 2, and A's later stamp sees 1 < 2 and leaves B's time.
            if (generation < recorded->completed) return;
            recorded->stamp = std::chrono::steady_clock::now();
            recorded->completed = generation;
        };
        if (target) {
            target->enqueue(std::move(stamp));
        } else {
            // On the legacy stream the stamp is taken at once on the caller's thread, after the
            // blocking streams drain.
            run_as_legacy_work(*legacy_mutex, legacy_waits_for, stamp);
        }
        return cudaSuccess;
    });
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    return api_call("cudaEventQuery", [&](SimState& s) {
        std::shared_ptr<SimEvent> queried;
        {
            std::lock_guard lock(s.mutex);
            const auto found = s.events_by_handle.find(event);
            if (found == s.events_by_handle.end()) return cudaErrorInvalidResourceHandle;
            queried = found->second;
        }
        std::lock_guard lock(queried->mutex);
        // Not an error, so the last error stays as it was.
        return queried->completed == queried->recorded ? cudaSuccess : cudaErrorNotReady;
    });
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    return api_call("cudaEventElapsedTime", [&](SimState& s) {
        if (ms == nullptr) return cudaErrorInvalidValue;
        std::shared_ptr<SimEvent> first;
        std::shared_ptr<SimEvent> second;
        {
            std::lock_guard lock(s.mutex);
            const auto a = s.events_by_handle.find(start);
            const auto b = s.events_by_handle.find(end);
            if (a == s.events_by_handle.end() || b == s.events_by_handle.end())
                return cudaErrorInvalidResourceHandle;
            first = a->second;
            second = b->second;
        }
        // One event at a time: never two of their locks at once.
        const auto read = [](SimEvent& event, std::chrono::steady_clock::time_point& stamp) {
            std::lock_guard lock(event.mutex);
            // An event that was never recorded has no time to give and counts as an invalid
            // handle, as in CUDA.
            if (event.recorded == 0) return cudaErrorInvalidResourceHandle;
            if (event.completed != event.recorded) return cudaErrorNotReady;
            stamp = event.stamp;
            return cudaSuccess;
        };
        std::chrono::steady_clock::time_point from;
        std::chrono::steady_clock::time_point to;
        if (const cudaError_t status = read(*first, from)) return status;
        if (const cudaError_t status = read(*second, to)) return status;
        *ms = std::chrono::duration<float, std::milli>(to - from).count();
        return cudaSuccess;
    });
}

cudaError_t cudaHostAlloc(void** host, std::size_t size, unsigned int flags) {
    return api_call("cudaHostAlloc", [&](SimState& s) {
        // A zero size is rejected, so every allocation has a distinct address and a non-empty
        // range.
        if (host == nullptr || size == 0 || (flags & ~kKnownHostAllocFlags) != 0) {
            return cudaErrorInvalidValue;
        }
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, current_device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        dev->active = true;
        auto* bytes = static_cast<std::byte*>(
            ::operator new (size, std::align_val_t{kPinnedAlignment}, std::nothrow));
        if (bytes == nullptr) return cudaErrorMemoryAllocation;
        std::memset(bytes, 0xA5, size);  // like device memory, never zero-initialised
        // Kept by start address in an ordered map, which cudaHostGetDevicePointer searches and
        // cudaFreeHost needs to release the bytes.
        s.host_allocations.emplace(bytes, HostAllocation{size, flags});
        *host = bytes;
        return cudaSuccess;
    });
}

cudaError_t cudaHostGetDevicePointer(void** device, void* host, unsigned int flags) {
    return api_call("cudaHostGetDevicePointer", [&](SimState& s) {
        if (device == nullptr || flags != 0) return cudaErrorInvalidValue;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, current_device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        const auto* address = static_cast<const std::byte*>(host);
        // The allocation holding address is the last one starting at or before it: with blocks at
        // 0x1000 (size 0x100) and 0x2000, address 0x1080 finds 0x2000, steps back to 0x1000, and
        // is inside since 0x1080 < 0x1100.
        auto found = s.host_allocations.upper_bound(address);
        if (found == s.host_allocations.begin()) return cudaErrorInvalidValue;
        --found;
        const bool inside = address < found->first + found->second.size;
        // Stricter than UVA hardware: mapping needs the device's cudaDeviceMapHost flag,
        // so an engine that forgets it fails here.
        const bool mapped = (found->second.flags & cudaHostAllocMapped) != 0 &&
                            (dev->flags & cudaDeviceMapHost) != 0;
        if (!inside || !mapped) return cudaErrorInvalidValue;
        dev->active = true;
        *device = host;
        return cudaSuccess;
    });
}

cudaError_t cudaFreeHost(void* host) {
    return api_call("cudaFreeHost", [&](SimState& s) {
        // Freeing null succeeds and does nothing, as in CUDA.
        if (host == nullptr) return cudaSuccess;
        std::lock_guard lock(s.mutex);
        const auto found = s.host_allocations.find(static_cast<const std::byte*>(host));
        // Only an exact start address from cudaHostAlloc is freed; an interior pointer or a second
        // free is cudaErrorInvalidValue.
        if (found == s.host_allocations.end()) return cudaErrorInvalidValue;
        s.host_allocations.erase(found);
        ::operator delete (host, std::align_val_t{kPinnedAlignment});
        return cudaSuccess;
    });
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, std::size_t count,
                                    std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
    return api_call("cudaMemcpyToSymbolAsync", [&](SimState& s) {
        if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDefault) {
            return cudaErrorInvalidValue;
        }
        const auto symbol_size = find_symbol(symbol);
        if (!symbol_size) return cudaErrorInvalidSymbol;
        // Written as count > size - offset, so a huge count cannot wrap around; with a 64-byte
        // symbol, offset 60 and count 8 fails since 8 > 4.
        if (offset > *symbol_size || count > *symbol_size - offset ||
            (src == nullptr && count > 0)) {
            return cudaErrorInvalidValue;
        }
        // A pageable source may be reused once the call returns: take the bytes now.
        auto staged = std::make_shared<std::vector<std::byte>>(
            static_cast<const std::byte*>(src), static_cast<const std::byte*>(src) + count);

        std::shared_ptr<SimStream> target;
        std::vector<std::shared_ptr<SimStream>> legacy_waits_for;
        std::shared_ptr<std::mutex> legacy_mutex;
        std::shared_ptr<ConstantMemory> constants;
        {
            std::lock_guard lock(s.mutex);
            SimDevice* dev = device_at(s, current_device);
            if (dev == nullptr) return cudaErrorInvalidDevice;
            if (dev->lost()) return cudaErrorLaunchFailure;
            if (const cudaError_t status = resolve_stream(s, stream, target)) return status;
            dev->active = true;
            if (!target) legacy_waits_for = blocking_streams(s, current_device);
            legacy_mutex = dev->legacy_mutex;
            constants = dev->constants;
        }
        std::function<void()> copy = [staged, constants, symbol, offset,
                                      symbol_size = *symbol_size] {
            // Exclusive lock: blocks read constants under the shared lock for one block at a time,
            // so a copy never lands partway through a block.
            std::unique_lock writing(constants->mutex);
            const auto* defined = static_cast<const std::byte*>(symbol);
            auto [image, created] = constants->images.try_emplace(symbol);
            // The first write starts the image from the symbol's defined bytes, so a partial copy
            // keeps the rest of its initial value.
            if (created) image->second.assign(defined, defined + symbol_size);
            std::copy(staged->begin(), staged->end(),
                      image->second.begin() + static_cast<std::ptrdiff_t>(offset));
        };
        if (target) {
            target->enqueue(std::move(copy));
        } else {
            run_as_legacy_work(*legacy_mutex, legacy_waits_for, copy);
        }
        return cudaSuccess;
    });
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* func) {
    return api_call("cudaFuncGetAttributes", [&](SimState& s) {
        if (attributes == nullptr) return cudaErrorInvalidValue;
        const auto kernel = find_kernel(func);
        if (!kernel) return cudaErrorInvalidDeviceFunction;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, current_device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        dev->active = true;
        attributes->maxThreadsPerBlock = kernel->max_threads_per_block;
        // A fixed register count; nothing here depends on it.
        attributes->numRegs = 32;
        return cudaSuccess;
    });
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, const void* func,
                                                                   int block_size,
                                                                   std::size_t /*dynamic_smem*/,
                                                                   unsigned int flags) {
    return api_call("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", [&](SimState& s) {
        // Only bit 0 is accepted in flags.
        if (blocks == nullptr || (flags & ~1u) != 0) return cudaErrorInvalidValue;
        const auto kernel = find_kernel(func);
        if (!kernel) return cudaErrorInvalidDeviceFunction;
        std::lock_guard lock(s.mutex);
        SimDevice* dev = device_at(s, current_device);
        if (dev == nullptr) return cudaErrorInvalidDevice;
        if (dev->lost()) return cudaErrorLaunchFailure;
        dev->active = true;
        *blocks =
            block_size > kernel->max_threads_per_block ? 0 : resident_blocks(*dev, block_size);
        return cudaSuccess;
    });
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args,
                             std::size_t /*shared_mem*/, cudaStream_t stream) {
    return api_call("cudaLaunchKernel", [&](SimState& s) {
        const auto kernel = find_kernel(func);
        // Checked in order: unknown kernel, empty or oversized shape, shape in more than one
        // dimension, then missing arguments.
        if (!kernel) return cudaErrorInvalidDeviceFunction;
        if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 ||
            block.z == 0 ||
            block.x * block.y * block.z > static_cast<unsigned>(kernel->max_threads_per_block)) {
            return cudaErrorInvalidConfiguration;
        }
        // Only one-dimensional launches: the host kernels know only x coordinates.
        if (grid.y != 1 || grid.z != 1 || block.y != 1 || block.z != 1) {
            return cudaErrorNotSupported;
        }
        if (args == nullptr && !kernel->parameter_sizes.empty()) return cudaErrorInvalidValue;

        // Copied now, so the caller may reuse or free its argument values as soon as this returns.
        auto arguments = std::make_shared<PackedArguments>(kernel->parameter_sizes, args);
        // The registered kernel pointer is itself the host entry, called once per thread with the
        // packed parameter pointers.
        const auto entry =
            reinterpret_cast<tazmer::device_emulation::HostKernelEntry>(const_cast<void*>(func));
        std::shared_ptr<SimStream> target;
        std::vector<std::shared_ptr<SimStream>> legacy_waits_for;
        std::shared_ptr<std::mutex> legacy_mutex;
        LossTime lost_at;
        std::uint64_t corrupt_every = 0;
        std::shared_ptr<std::atomic<std::uint64_t>> reported;
        std::shared_ptr<ConstantMemory> constants;
        bool hangs = false;
        {
            std::lock_guard lock(s.mutex);
            SimDevice* dev = device_at(s, current_device);
            if (dev == nullptr) return cudaErrorInvalidDevice;
            if (dev->lost()) return cudaErrorLaunchFailure;
            if (const cudaError_t status = resolve_stream(s, stream, target)) return status;
            dev->active = true;
            if (!target) legacy_waits_for = blocking_streams(s, current_device);
            legacy_mutex = dev->legacy_mutex;
            // With lose_after 3, the fourth launch sets lost_at to now; that launch is still
            // accepted, but its run finds the device lost before its first block and does nothing.
            ++dev->launches_issued;
            if (dev->lose_after && dev->launches_issued > *dev->lose_after && !dev->lost_at) {
                dev->lost_at = std::chrono::steady_clock::now();
            }
            lost_at = dev->lost_at;
            // Only kernels the catalog marks as reporting nonces are corrupted; for all others
            // corrupt_every stays 0.
            if (kernel->reports_nonces) corrupt_every = dev->corrupt_every;
            reported = dev->nonces_reported;
            constants = dev->constants;
            // With hang_after 2, the third and every later launch of the device hangs.
            hangs = dev->hang_after && dev->launches_issued > *dev->hang_after;
            record_event(s, ApiEvent{EventKind::Launch, current_device, target ? target->id() : 0,
                                     grid.x, block.x, func});
        }
        // Work queued on a device that is lost fails at once: it stops between blocks.
        std::function<void()> run = [entry, arguments, lost_at, corrupt_every, reported, constants,
                                     hangs, blocks = grid.x, threads = block.x] {
            // Hangs before touching any state, holding its stream or, on the legacy stream, the
            // calling thread.
            if (hangs) hang_forever();
            auto& coordinates = tazmer::device_emulation::current_thread;
            coordinates.block_dim_x = threads;
            void** params = arguments->pointers();
            std::uint64_t* store = nullptr;
            std::uint32_t* count = nullptr;
            std::uint32_t before = 0;
            // For nonce-reporting kernels, parameter 0 is taken as the nonce array, parameter 1 as
            // the result counter and parameter 2 as the array's capacity; before is the counter's
            // value ahead of this launch.
            if (corrupt_every != 0) {
                std::memcpy(&store, params[0], sizeof store);
                std::memcpy(&count, params[1], sizeof count);
                before = *count;
            }
            // The legacy stream runs on the caller's thread: leave it as it was found.
            struct ReadConstantsOf {
                explicit ReadConstantsOf(ConstantMemory* memory) {
                    running_constants = memory;
                    tazmer::device_emulation::constant_memory = &running_device_constant;
                }
                ~ReadConstantsOf() {
                    tazmer::device_emulation::constant_memory = nullptr;
                    running_constants = nullptr;
                }
                ReadConstantsOf(const ReadConstantsOf&) = delete;
                ReadConstantsOf& operator=(const ReadConstantsOf&) = delete;
            } read_constants(constants.get());
            // Loss is checked between blocks only, so a block already started always runs to its
            // end.
            for (unsigned b = 0; b < blocks; ++b) {
                if (lost_by_now(lost_at)) return;
                // Held for one block, letting a symbol copy on another stream of this device go in
                // between blocks.
                std::shared_lock reading(constants->mutex);
                coordinates.block_idx_x = b;
                // The block's threads run one after another on this thread, with no parallelism
                // inside a block.
                for (unsigned t = 0; t < threads; ++t) {
                    coordinates.thread_idx_x = t;
                    entry(params);
                }
            }
            if (corrupt_every == 0) return;
            std::uint32_t capacity = 0;
            std::memcpy(&capacity, params[2], sizeof capacity);
            // Nonces counted past capacity were never stored, so only slots below capacity are
            // touched.
            const std::uint32_t after = std::min(*count, capacity);
            for (std::uint32_t i = before; i < after; ++i) {
                // The counter is shared across launches: with corrupt_every 3 and five nonces in a
                // first launch, the third is flipped, and the next launch's first nonce, sixth
                // overall, is too.
                if ((reported->fetch_add(1) + 1) % corrupt_every == 0) store[i] ^= 1;
            }
        };
        if (target) {
            target->enqueue(std::move(run));
        } else {
            // On the legacy stream the kernel runs to completion on the caller's thread before
            // this call returns.
            run_as_legacy_work(*legacy_mutex, legacy_waits_for, run);
        }
        return cudaSuccess;
    });
}

}  // extern "C"
