# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAMESPACE=ns -DFUNCTION=name -P embed_file.cmake
# Writes a C++ function returning the file's bytes; a byte array needs no escaping.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}.\n#include <string_view>\nnamespace ${NAMESPACE} {\n"
  "namespace {\nconstexpr char kData[] = {${_bytes}};\n}\n"
  "std::string_view ${FUNCTION}() { return {kData, ${_size}}; }\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
