#pragma once
// The TOML settings file of --config: the checks CLI11's reader leaves out, its errors in
// terms of the file, and the effective settings written back as such a file.

#include <optional>
#include <string>
#include <variant>

#include "main/cli.hpp"

namespace CLI {
class ParseError;
}

namespace tazmer {

// Why the file cannot be used as it is: unreadable, not UTF-8, or a quoted value that
// CLI11's reader would cut short at a "#". The text names the file.
std::optional<std::string> config_file_problem(const std::string& path);

// A CLI11 error raised while the file alone was applied, naming the file and the key.
std::string config_error_text(const std::string& path, const CLI::ParseError& error);

// `cli` as a file that --config reads back into the same settings; an error text when a
// value cannot be written so (it holds a "#", a control character or both quote marks).
std::variant<std::string, std::string> render_config(const Cli& cli);

}  // namespace tazmer
