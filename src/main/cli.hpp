#pragma once
// The parsed command line and its parser.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api_options.hpp"
#include "stratum/stratum_client/stratum_client_config.hpp"

namespace tazmer {

struct Cli {
    std::string pool;
    std::string address;
    std::string worker_name;
    std::uint64_t threads_count = 0;
    std::uint64_t batch_size = 0;
    std::uint8_t verbosity = 0;
    bool tls = false;
    bool exit_on_gpu_down = false;
    // Each as written, in order of preference.
    std::vector<std::string> backup_pools;
    // Seconds without a line from the pool before the connection is ended; 0 is off.
    std::uint32_t work_timeout = 600;
    bool tls_verify = false;
    // Empty when not given.
    std::string tls_ca;
    // As written; empty when not given.
    std::string tls_fingerprint;
    // The GPUs to mine on, as --list_devices numbers them; empty: all.
    std::vector<std::int32_t> devices;
    // Print the GPUs and exit without contacting a pool.
    bool list_devices = false;
    // Mine offline for this many seconds and print the rates; 0: no benchmark.
    std::uint32_t benchmark_seconds = 0;
    // --api and --api_token_file; the token is the file's content, trimmed, and is never
    // rendered.
    std::optional<api::Endpoint> api{};
    std::optional<std::string> api_token_file{};
    std::optional<std::string> api_token{};
    // --temp_limit and --temp_resume, checked; off when the limit is 0.
    std::int32_t temp_limit = 0;
    std::int32_t temp_resume = 0;

    bool operator==(const Cli&) const = default;
};

inline constexpr std::string_view kProgramName = "tazmer_oremill";
// From project() in the top CMakeLists.txt.
inline constexpr std::string_view kProgramVersion = TAZMER_PROJECT_VERSION;

// Outcome of parsing: either a record to run with, or the status the program exits
// with right away (0 after --help/--version, 2 on a command-line error).
struct CliParseResult {
    std::optional<Cli> cli;
    int exit_status = 0;
};

// "0,2,3" into GPU indexes; an error text naming the bad or repeated entry.
std::variant<std::vector<std::int32_t>, std::string> parse_device_list(std::string_view text);

// Parses `args` (argv, program name first) and the --config file they name, if any, whose
// settings apply where the command line gives none. Help, version and --print_config
// output go to `out`; errors and the usage line go to `err`. `default_threads` is the
// default of --threads.
CliParseResult parse_cli(std::span<const char* const> args, std::uint64_t default_threads,
                         std::ostream& out, std::ostream& err);

// When the certificate checks are given and some pools are written with tcp://, the WARN
// text that names those pools; logged once at start.
std::optional<std::string> tls_options_warning(const Cli& cli);

// The pool client's configuration. `cli` comes from parse_cli, which has checked every
// value; the pools' prefixes and the TLS implications are resolved here, and the
// durations that tests shorten are read from the environment.
stratum::StratumClientConfig make_client_config(const Cli& cli);

// `Cli { pool: "...", ..., tls: false, backup_pools: [...], ... }`; text values are quoted with
// `"`, `\` and control characters escaped, so a value can never forge a log line or a field.
std::string debug_render(const Cli& cli);

}  // namespace tazmer
