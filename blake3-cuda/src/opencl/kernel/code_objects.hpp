#pragma once
// AMDGPU code objects of d_find_nonce_opencl (code object v4), generated at build time
// from d_find_nonce_opencl.cl. Without TAZMER_HAVE_AMDGPU_CODE_OBJECTS the table is empty
// and every device builds the kernel from source.

#include <cstddef>
#include <cstdint>

namespace tazmer::opencl {

struct CodeObject {
    const char* device_name;  // as CL_DEVICE_NAME reports it, e.g. "gfx1030"
    const unsigned char* image;
    std::uint32_t length;
};

// In the order the set-up tries them.
extern const CodeObject kCodeObjects[];
extern const std::size_t kCodeObjectCount;

#if defined(TAZMER_HAVE_AMDGPU_CODE_OBJECTS)
#define TAZMER_DECLARE_CODE_OBJECT(device)            \
    extern const unsigned char device##_blake3_bin[]; \
    extern const std::uint32_t device##_blake3_bin_len
TAZMER_DECLARE_CODE_OBJECT(gfx1030);
TAZMER_DECLARE_CODE_OBJECT(gfx1031);
TAZMER_DECLARE_CODE_OBJECT(gfx1032);
TAZMER_DECLARE_CODE_OBJECT(gfx1011);
TAZMER_DECLARE_CODE_OBJECT(gfx1012);
TAZMER_DECLARE_CODE_OBJECT(gfx90c);
TAZMER_DECLARE_CODE_OBJECT(gfx906);
TAZMER_DECLARE_CODE_OBJECT(gfx900);
TAZMER_DECLARE_CODE_OBJECT(gfx1034);
TAZMER_DECLARE_CODE_OBJECT(gfx1035);
TAZMER_DECLARE_CODE_OBJECT(gfx1100);
TAZMER_DECLARE_CODE_OBJECT(gfx1101);
TAZMER_DECLARE_CODE_OBJECT(gfx1102);
#undef TAZMER_DECLARE_CODE_OBJECT
#endif

}  // namespace tazmer::opencl
