#pragma once
// The engine's diagnostics go to standard output. Each line is flushed at once, so that a
// pipe or a journal shows it in order with the log on standard error and nothing is lost
// when the process ends.

namespace tazmer::opencl {

[[gnu::format(printf, 1, 2)]] void console_print(const char* format, ...);

}  // namespace tazmer::opencl
