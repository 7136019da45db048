#pragma once
// Ends the process from any engine thread. std::exit would run static destructors while
// the run-time and search threads still log through them; instead every log is flushed
// and the process ends at once, as the front end's own exit does.

namespace tazmer::engine {

[[noreturn]] void end_process(int status);

}  // namespace tazmer::engine
