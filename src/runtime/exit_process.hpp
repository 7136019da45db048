#pragma once

namespace tazmer {

// Flushes the logs and standard streams and ends the process at once. Worker threads
// are still running, so static destructors must not run under them.
[[noreturn]] void exit_process(int status);

}  // namespace tazmer
