#pragma once
// The OpenCL C source of d_find_nonce_opencl, built into the program so that devices
// without a matching code object (and the PoCL CPU runtime) can compile it at run time.

namespace tazmer::opencl {

extern const char d_find_nonce_opencl_source[];

}  // namespace tazmer::opencl
