#pragma once
// The parsed command line and its parser.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "api/api_options.hpp"

namespace tazmer {

struct Cli {
    std::string pool;
    std::string address;
    std::string worker_name;
    std::uint64_t threads_count = 0;
    std::uint64_t batch_size = 0;
    std::uint8_t verbosity = 0;
    bool tls = false;
    // --api and --api_token_file; the token is the file's content, trimmed, and is never
    // rendered.
    std::optional<api::Endpoint> api{};
    std::optional<std::string> api_token_file{};
    std::optional<std::string> api_token{};

    bool operator==(const Cli&) const = default;
};

inline constexpr std::string_view kProgramName = "tazmer_oremill";
inline constexpr std::string_view kProgramVersion = "0.1.8";

// Outcome of parsing: either a record to run with, or the status the program exits
// with right away (0 after --help/--version, 2 on a command-line error).
struct CliParseResult {
    std::optional<Cli> cli;
    int exit_status = 0;
};

// Parses `args` (argv, program name first). Help and version text go to `out`; errors
// and the usage line go to `err`. `default_threads` is the default of --threads.
CliParseResult parse_cli(std::span<const char* const> args, std::uint64_t default_threads,
                         std::ostream& out, std::ostream& err);

// `Cli { pool: "...", ..., tls: false }`; text values are quoted with `"`, `\` and
// control characters escaped, so a value can never forge a log line or a field.
std::string debug_render(const Cli& cli);

}  // namespace tazmer
