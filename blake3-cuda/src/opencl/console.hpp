#pragma once
// The engine's diagnostics (the platform inventory, device names, build logs) go to
// standard error with the rest of the log, so that standard output carries only what the
// program itself prints, such as the --list_devices lines. Each line is flushed at once.

namespace tazmer::opencl {

[[gnu::format(printf, 1, 2)]] void console_print(const char* format, ...);

}  // namespace tazmer::opencl
