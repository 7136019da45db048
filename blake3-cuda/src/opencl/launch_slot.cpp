/*
 * Manages one slot's device buffers and the life of a single launch. The constructor makes the
 * chunk, target, counter and store buffers. enqueue queues the uploads, the counter reset, the
 * kernel and two reads without waiting. collect waits on the read-back and turns the counter and
 * store into a record. queued_ marks a launch in flight: enqueue and collect each throw when it is
 * in the wrong state. settle, used by failures, discard and the destructor, finishes the queue and
 * drops the events.
 */
#include "opencl/launch_slot.hpp"

#include <stdexcept>

#include "opencl/launcher.hpp"

namespace tazmer::opencl {
namespace {

// Read by the counter reset; lives as long as the process, as a non-blocking write needs.
const cl_uint kZero = 0;

std::string failed_step(const char* step, cl_int status) {
    return std::string(step) + " failed:" + std::to_string(status);
}

MemHandle make_buffer(const ClApi& api, cl_context context, cl_mem_flags flags, std::size_t size,
                      cl_int& status) {
    // A buffer is kept only with CL_SUCCESS, and a null buffer reported as success gets an
    // allocation-failure status, so a failure always carries a nonzero code.
    MemHandle buffer(api.create_buffer(context, flags, size, nullptr, &status));
    if (status != CL_SUCCESS) buffer.reset();
    if (!buffer && status == CL_SUCCESS) status = CL_MEM_OBJECT_ALLOCATION_FAILURE;
    return buffer;
}

}  // namespace

LaunchSlot::LaunchSlot(cl_context context, const ClApi& api) : context(context), api(api) {
    cl_int status = CL_SUCCESS;
    const auto create = [&](MemHandle& buffer, cl_mem_flags flags, std::size_t size,
                            const char* what) {
        // A throw here leaves the buffers already made in their member handles, which release them
        // as the constructor unwinds.
        buffer = make_buffer(api, context, flags, size, status);
        if (!buffer) {
            throw std::runtime_error(std::string("clCreateBuffer ") + what +
                                     " failed: " + std::to_string(status));
        }
    };
    create(chunk, CL_MEM_READ_ONLY, engine::kChunkBytes, "CHUNK_DATA");
    create(target, CL_MEM_READ_ONLY, engine::kTargetBytes, "TARGET");
    // Read-write: the kernel's atomic add reads the counter as well as writing it.
    create(counter, CL_MEM_READ_WRITE, sizeof(cl_uint), "nonce_count");
    create(store, CL_MEM_WRITE_ONLY, engine::kMinHitStore * sizeof(cl_ulong), "nonce_store");
    // store_size counts store entries, not bytes; hits always has the same length so the read-back
    // fits.
    store_size = engine::kMinHitStore;
    hits.resize(store_size);
}

LaunchSlot::~LaunchSlot() {
    if (queued_) settle();
}

void LaunchSlot::discard() noexcept {
    if (queued_) settle();
}

void LaunchSlot::settle() noexcept {
    // Skipped when nothing was ever enqueued; clFinish waits for every command on the queue, not
    // only this slot's.
    if (queue != nullptr) (void)clFinish(queue);
    kernel_done.reset();
    read_done.reset();
    queued_ = false;
}

std::optional<std::string> LaunchSlot::enqueue(cl_command_queue queue, cl_kernel kernel,
                                               const engine::LaunchSlice& slice, std::size_t global,
                                               std::size_t local, std::uint64_t nonces_per_item,
                                               std::uint32_t store_capacity) {
    // The slot's buffers and events serve one launch, so a second enqueue before collect or
    // discard is refused.
    if (queued_) throw std::logic_error("a launch slot holds one launch at a time");
    this->queue = queue;
    // The store only grows: smaller requests reuse the larger buffer, and a failed allocation
    // returns before anything is queued, leaving the old store in place.
    if (store_capacity > store_size) {
        cl_int status = CL_SUCCESS;
        MemHandle larger = make_buffer(api, context, CL_MEM_WRITE_ONLY,
                                       std::size_t{store_capacity} * sizeof(cl_ulong), status);
        if (!larger) return failed_step("clCreateBuffer nonce_store", status);
        store = std::move(larger);
        store_size = store_capacity;
        hits.assign(store_size, 0);
    }
    // Whatever fails below, the commands already queued finish before the slot is reused.
    const auto fail = [this](const char* step, cl_int status) {
        settle();
        return failed_step(step, status);
    };
    cl_int status = CL_SUCCESS;
    // Pointer identity decides: a different job object is uploaded even when its bytes equal the
    // last one.
    if (uploaded != slice.job) {
        // The job's bytes are immutable and kept alive by `uploaded` until the write is done.
        uploaded.reset();
        status = clEnqueueWriteBuffer(queue, chunk.get(), CL_FALSE, 0, engine::kChunkBytes,
                                      slice.job->chunk.data(), 0, nullptr, nullptr);
        if (status != CL_SUCCESS) return fail("clEnqueueWriteBuffer CHUNK_DATA", status);
        status = clEnqueueWriteBuffer(queue, target.get(), CL_FALSE, 0, engine::kTargetBytes,
                                      slice.job->target.data(), 0, nullptr, nullptr);
        if (status != CL_SUCCESS) return fail("clEnqueueWriteBuffer TARGET", status);
        uploaded = slice.job;
    }
    // The counter is reset on every launch, since the kernel adds to whatever value the buffer
    // holds.
    status = clEnqueueWriteBuffer(queue, counter.get(), CL_FALSE, 0, sizeof(kZero), &kZero, 0,
                                  nullptr, nullptr);
    if (status != CL_SUCCESS) return fail("clEnqueueWriteBuffer nonce_count", status);

    cl_event event = nullptr;
    const LaunchBuffers buffers{store.get(), counter.get(), chunk.get(), target.get()};
    if (const auto failure = find_nonce(queue, kernel, buffers, store_capacity, slice.first,
                                        slice.job->tail_len, global, local, &event)) {
        return fail(failure->step, failure->status);
    }
    // The kernel's event is kept for collect's status and profiling queries.
    kernel_done.reset(event);

    // The whole store comes back with the counter: reading only the filled part would need
    // the count first, a wait that would leave the device idle.
    status = clEnqueueReadBuffer(queue, counter.get(), CL_FALSE, 0, sizeof(found), &found, 0,
                                 nullptr, nullptr);
    if (status != CL_SUCCESS) return fail("clEnqueueReadBuffer nonce_count", status);
    // The read events are separate from the kernel event; only the store read's event is kept, as
    // the wait target for collect.
    event = nullptr;
    status = clEnqueueReadBuffer(queue, store.get(), CL_FALSE, 0,
                                 std::size_t{store_capacity} * sizeof(cl_ulong), hits.data(), 0,
                                 nullptr, &event);
    if (status != CL_SUCCESS) return fail("clEnqueueReadBuffer nonce_store", status);
    read_done.reset(event);
    // Commands may wait in the host's queue until flushed.
    status = clFlush(queue);
    if (status != CL_SUCCESS) return fail("clFlush", status);

    // The launch's details are recorded only after every command was queued, so a failed enqueue
    // leaves them unchanged.
    this->slice = slice;
    // For example, 65,536 work items at 32 nonces each count as 2,097,152 nonces launched.
    nonces_launched = static_cast<std::uint64_t>(global) * nonces_per_item;
    capacity = store_capacity;
    queued_ = true;
    return std::nullopt;
}

std::optional<std::string> LaunchSlot::collect(Collected& collected) {
    if (!queued_) throw std::logic_error("no launch to collect");
    collected.record.search = slice.search;
    cl_event wait = read_done.get();
    // On the in-order queue the store read finishing means the kernel and the counter read before
    // it finished too.
    const cl_int waited = clWaitForEvents(1, &wait);
    cl_int kernel_status = CL_COMPLETE;
    // If the status query itself fails, kernel_status stays CL_COMPLETE and the launch is not
    // blamed.
    const cl_int asked = clGetEventInfo(kernel_done.get(), CL_EVENT_COMMAND_EXECUTION_STATUS,
                                        sizeof kernel_status, &kernel_status, nullptr);
    std::optional<std::chrono::microseconds> device_time;
    cl_ulong started = 0;
    cl_ulong ended = 0;
    // Profiling times are in nanoseconds, e.g. 2,500,000 ns becomes 2,500 µs; on a queue without
    // profiling these queries fail and device_time stays empty.
    if (clGetEventProfilingInfo(kernel_done.get(), CL_PROFILING_COMMAND_START, sizeof started,
                                &started, nullptr) == CL_SUCCESS &&
        clGetEventProfilingInfo(kernel_done.get(), CL_PROFILING_COMMAND_END, sizeof ended, &ended,
                                nullptr) == CL_SUCCESS &&
        ended > started) {
        device_time = std::chrono::microseconds((ended - started) / 1000);
    }
    // The slot is freed before any error return, so it can take the next launch either way.
    kernel_done.reset();
    read_done.reset();
    queued_ = false;
    // A faulted launch shows here; counting it would report nonces never searched.
    if (asked == CL_SUCCESS && kernel_status < 0) return failed_step("the kernel", kernel_status);
    // Checked after the kernel status, so a faulted kernel is reported by that fault rather than
    // by the wait.
    if (waited != CL_SUCCESS) return failed_step("clWaitForEvents", waited);

    static_assert(sizeof(cl_ulong) == sizeof(std::uint64_t));
    collected.record = engine::launch_record(
        slice, reinterpret_cast<const std::uint64_t*>(hits.data()), found, capacity);
    collected.nonces_launched = nonces_launched;
    collected.device_time = device_time;
    return std::nullopt;
}

}  // namespace tazmer::opencl
