/*
 * Each OpenCL object kind gets its own wrapper type by pairing the object type with its release
 * function as template arguments. A null object means the handle is empty. A move leaves its
 * source null. reset releases whatever is held before storing the replacement.
 */
#pragma once
// Owning wrappers for OpenCL objects: movable, not copyable, and released exactly once.
// Release errors are dropped, since a destructor has nobody to report them to.

#include <CL/cl.h>

#include <utility>

namespace tazmer::opencl {

template <typename Object, cl_int(CL_API_CALL* Release)(Object)>
class ClHandle {
  public:
    ClHandle() = default;
    explicit ClHandle(Object object) : object_(object) {}
    ClHandle(const ClHandle&) = delete;
    ClHandle& operator=(const ClHandle&) = delete;
    ClHandle(ClHandle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ClHandle& operator=(ClHandle&& other) noexcept {
        if (this != &other) {
            // The other handle's object is taken first and then reset releases this handle's
            // previous one; the self-check keeps a self-move from releasing the object it still
            // holds.
            reset(std::exchange(other.object_, nullptr));
        }
        return *this;
    }
    ~ClHandle() { reset(); }

    // Release runs only on a non-null object, so resetting an empty or moved-from handle calls
    // nothing.
    void reset(Object object = nullptr) noexcept {
        if (object_ != nullptr) {
            (void)Release(object_);
        }
        object_ = object;
    }

    Object get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    Object object_ = nullptr;
};

using ContextHandle = ClHandle<cl_context, &::clReleaseContext>;
using QueueHandle = ClHandle<cl_command_queue, &::clReleaseCommandQueue>;
using MemHandle = ClHandle<cl_mem, &::clReleaseMemObject>;
using ProgramHandle = ClHandle<cl_program, &::clReleaseProgram>;
using KernelHandle = ClHandle<cl_kernel, &::clReleaseKernel>;
using EventHandle = ClHandle<cl_event, &::clReleaseEvent>;

}  // namespace tazmer::opencl
