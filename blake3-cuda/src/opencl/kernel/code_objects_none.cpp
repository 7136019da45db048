// Built without AMDGPU code objects: every device compiles the kernel from source.
#include "opencl/kernel/code_objects.hpp"

namespace tazmer::opencl {

// One placeholder entry because C++ has no empty arrays; the count says there is none.
const CodeObject kCodeObjects[] = {{nullptr, nullptr, 0}};
const std::size_t kCodeObjectCount = 0;

}  // namespace tazmer::opencl
