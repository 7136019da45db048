/*
 * Writes a printf-style message to standard error through vfprintf and flushes it immediately.
 */
#include "opencl/console.hpp"

#include <cstdarg>
#include <cstdio>

namespace tazmer::opencl {

void console_print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}

}  // namespace tazmer::opencl
