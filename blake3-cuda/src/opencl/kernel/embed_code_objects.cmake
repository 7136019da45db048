# cmake -DOUTPUT=code_objects.cpp -DDEVICES="gfx1030;..." -DOBJECT_DIR=dir -P embed_code_objects.cmake
# Writes every <device>.co of OBJECT_DIR as a byte array with its length, and the table
# the OpenCL set-up searches, in the order of DEVICES.
set(_out "// Generated from the AMDGPU code objects; do not edit.\n")
string(APPEND _out "#include \"opencl/kernel/code_objects.hpp\"\n\nnamespace tazmer::opencl {\n\n")
set(_table "")
foreach(_device IN LISTS DEVICES)
  file(READ ${OBJECT_DIR}/${_device}.co _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _length "${_digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # Line breaks every 16 bytes keep the generated file readable by tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _out "alignas(16) const unsigned char ${_device}_blake3_bin[] = {\n${_bytes}};\n")
  string(APPEND _out "const std::uint32_t ${_device}_blake3_bin_len = ${_length}u;\n\n")
  string(APPEND _table "    {\"${_device}\", ${_device}_blake3_bin, ${_device}_blake3_bin_len},\n")
endforeach()
list(LENGTH DEVICES _count)
string(APPEND _out "const CodeObject kCodeObjects[] = {\n${_table}};\n")
string(APPEND _out "const std::size_t kCodeObjectCount = ${_count};\n\n}  // namespace tazmer::opencl\n")
file(WRITE ${OUTPUT} "${_out}")
