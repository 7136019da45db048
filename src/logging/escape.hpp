#pragma once

#include <string>
#include <string_view>

namespace tazmer::logging {

// `text` with `"`, `\` and control characters (C0, DEL and C1) escaped as `\"`, `\\`,
// `\n`, `\u{1b}`, so a value from the command line or the pool can never break or forge
// a log line. Without surrounding quotes.
std::string escape(std::string_view text);

}  // namespace tazmer::logging
