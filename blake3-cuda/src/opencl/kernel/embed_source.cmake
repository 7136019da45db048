# cmake -DINPUT=kernel.cl -DOUTPUT=source.cpp -P embed_source.cmake
# Writes the OpenCL source as one C++ string, for building the program at run time.
file(READ ${INPUT} _source)
if(_source MATCHES "\\)tzcl\"")
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )tzcl\"")
endif()
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"opencl/kernel/opencl_kernel_source.hpp\"\n\n"
  "namespace tazmer::opencl {\n\n"
  "const char d_find_nonce_opencl_source[] = R\"tzcl(${_source})tzcl\";\n\n"
  "}  // namespace tazmer::opencl\n")
