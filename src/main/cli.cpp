/*
 * Turns the command line, and optionally a TOML config file, into a Cli through CLI11 in up to
 * three parses: the command line alone, then the file alone, then the command line again with the
 * file applied under it, so each source's errors are reported as its own. CLI11 keeps numeric
 * options as text, decimal validators check them, and finish converts them and runs the checks
 * that span several options. make_client_config then turns a Cli into the stratum client's
 * settings, tls_options_warning names pools the TLS options leave unprotected, and debug_render
 * prints a Cli for the log.
 */
#include "main/cli.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "logging/escape.hpp"
#include "main/config_file.hpp"
#include "main/utf8.hpp"
#include "stratum/stratum_client/pool_address.hpp"
#include "stratum/stratum_client/tls_context.hpp"
#include "telemetry/temperature_limit.hpp"

namespace tazmer {
namespace {

constexpr std::string_view kUsage =
    "Usage: tazmer_oremill [OPTIONS] --pool <POOL> --address <ADDRESS>";

// CLI11 reads integers with strtoull in base 0, which takes "-1" as 2^64 - 1, "010" as
// octal and clamps overflow, and reads a one-digit uint8_t as a character code: decimal
// options are therefore kept as text and converted here.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    // from_chars in base 10 takes no sign, prefix or whitespace and reads leading zeros as
    // decimal: "010" gives 10, while "-1", "0x10" and " 5" fail, and a value past 2^64 - 1 reports
    // out of range. Trailing text fails through ptr != end, and max bounds the rest: "256" with
    // max 255 fails.
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || ec != std::errc{} || ptr != end || value > max) return std::nullopt;
    return value;
}

// CLI11 takes an empty returned string as acceptance and any other string as the error message;
// the option keeps its text for finish to convert.
CLI::Validator decimal_up_to(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            if (parse_decimal(text, max)) return {};
            return fmt::format("\"{}\" is not a decimal integer from 0 to {}", text, max);
        },
        "");
}

// min is checked only after parse_decimal has bounded the value by max: --benchmark 0 fails on min
// 1, and 86401 fails on max.
CLI::Validator decimal_from_to(std::uint64_t min, std::uint64_t max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            if (const auto value = parse_decimal(text, max); value && *value >= min) return {};
            return fmt::format("\"{}\" is not a decimal integer from {} to {}", text, min, max);
        },
        "");
}

// Shows defaults as "[default: X]" after the help text: CLI11's "--tls=false" would read
// as if the flag took a value, which it refuses.
class HelpFormatter final : public CLI::Formatter {
  public:
    // Flags have type size 0 and show no type name; options show, for example, " POOL", and
    // required ones also show " REQUIRED".
    std::string make_option_opts(const CLI::Option* option) const override {
        std::string out;
        if (option->get_type_size() != 0 && !option->get_type_name().empty()) {
            out += " " + option->get_type_name();
        }
        if (option->get_required()) out += " REQUIRED";
        return out;
    }
    // Defaults set with default_str appear here, so a flag reads "Connect to server over tls
    // [default: false]".
    std::string make_option_desc(const CLI::Option* option) const override {
        std::string description = option->get_description();
        if (!option->get_default_str().empty()) {
            description += " [default: " + option->get_default_str() + "]";
        }
        return description;
    }
};

// One day in seconds; the validator and finish share it, so both accept the same range.
constexpr std::uint64_t kMaxWorkTimeout = 86400;

CLI::Validator pool_address() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Only validates; make_client_config parses the same text again to build the pool.
            auto parsed = stratum::parse_pool_address(text);
            if (auto* error = std::get_if<stratum::PoolAddressError>(&parsed)) return error->text;
            return {};
        },
        "");
}

CLI::Validator work_timeout() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto seconds = parse_decimal(text, kMaxWorkTimeout);
            // 0 turns the timeout off; 1 to 9 are rejected, as is anything above the maximum.
            if (seconds && (*seconds == 0 || *seconds >= 10)) return {};
            return fmt::format(
                "\"{}\" is neither 0 (off) nor a decimal number of seconds from 10 to {}", text,
                kMaxWorkTimeout);
        },
        "");
}

CLI::Validator readable_ca_file() {
    return CLI::Validator(
        [](std::string& path) -> std::string {
            // ca_file_problem yields a message when the file cannot serve; no message maps to the
            // empty string that CLI11 treats as valid.
            return stratum::ca_file_problem(path).value_or(std::string());
        },
        "");
}

CLI::Validator certificate_fingerprint() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The parsed fingerprint is dropped: Cli keeps the text, and make_client_config parses
            // it again.
            if (stratum::parse_certificate_fingerprint(text)) return {};
            return fmt::format(
                "\"{}\" is not a SHA-256 fingerprint: 64 hexadecimal digits, pairs may be "
                "separated by colons",
                text);
        },
        "");
}

CLI::Validator device_list() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The same parser that finish uses, so once this accepts a text, the std::get in
            // finish finds a device list.
            const auto parsed = parse_device_list(text);
            if (const auto* error = std::get_if<std::string>(&parsed)) return *error;
            return {};
        },
        "");
}

void print_error(std::ostream& err, std::string_view message) {
    // Every parse error ends with the usage line and the help hint; callers then return status 2.
    err << "error: " << message << "\n\n"
        << kUsage << "\n\nRun with --help for more information.\n";
}

// CLI11 stops at the first missing required option; name all of them.
std::string missing_required_message(const CLI::App& app) {
    // Collects each required option with no count, giving "--pool and --address are required", or
    // "--pool is required" when one is missing.
    std::vector<std::string> missing;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_required() && option->count() == 0) missing.push_back(option->get_name());
    }
    if (missing.size() == 1) return missing.front() + " is required";
    return fmt::format("{} are required", fmt::join(missing, " and "));
}

// The options that check certificates, as the user gave them.
std::vector<std::string_view> tls_check_options(const Cli& cli) {
    // Listed in the order --tls_verify, --tls_ca, --tls_fingerprint; only the warning text uses
    // this list.
    std::vector<std::string_view> given;
    if (cli.tls_verify) given.push_back("--tls_verify");
    if (!cli.tls_ca.empty()) given.push_back("--tls_ca");
    if (!cli.tls_fingerprint.empty()) given.push_back("--tls_fingerprint");
    return given;
}

bool written_as_tcp(const std::string& pool) {
    // An address the parser rejects counts as not tcp, and so does one written without a prefix.
    const auto parsed = stratum::parse_pool_address(pool);
    const auto* address = std::get_if<stratum::PoolAddress>(&parsed);
    return address != nullptr && address->scheme == stratum::PoolAddress::Scheme::kTcp;
}

// Every certificate check turns TLS on for pools without a prefix, so with any of them
// given, the pools left in clear text are those written with tcp://.
std::vector<std::string> plain_tcp_pools(const Cli& cli) {
    // Primary first, then the backups in the order given.
    std::vector<std::string> plain;
    if (written_as_tcp(cli.pool)) plain.push_back(cli.pool);
    for (const auto& pool : cli.backup_pools) {
        if (written_as_tcp(pool)) plain.push_back(pool);
    }
    return plain;
}

// An option that could check nothing is an error rather than a silent no-op.
std::optional<std::string> check_tls_options(const Cli& cli) {
    if (!cli.tls_fingerprint.empty() && written_as_tcp(cli.pool)) {
        return fmt::format(
            "--tls_fingerprint pins the primary pool, but --pool {} is plain TCP (tcp://)",
            logging::escape(cli.pool));
    }
    std::vector<std::string_view> verifying;
    if (cli.tls_verify) verifying.push_back("--tls_verify");
    if (!cli.tls_ca.empty()) verifying.push_back("--tls_ca");
    if (!verifying.empty() && plain_tcp_pools(cli).size() == cli.backup_pools.size() + 1) {
        return fmt::format("{} would check nothing: every pool is plain TCP (tcp://)",
                           fmt::join(verifying, " and "));
    }
    return std::nullopt;
}

// Fills cli.api and cli.api_token; the error message never contains the token.
std::optional<std::string> check_api_options(const std::optional<std::string>& api_text, Cli& cli) {
    // The token file is read first, so a bad token file is reported before a bad --api value;
    // api_token is set only when the read succeeds.
    if (cli.api_token_file) {
        if (!api_text) return "--api_token_file needs --api";
        auto token = api::read_token_file(*cli.api_token_file);
        // Index 1 of the variant is the error text, and index 0 is the token.
        if (token.index() == 1) return std::get<1>(token);
        cli.api_token = std::move(std::get<0>(token));
    }
    // Without --api nothing more is set, and cli.api stays empty.
    if (!api_text) return std::nullopt;
    auto endpoint = api::parse_endpoint(*api_text);
    if (auto* error = std::get_if<std::string>(&endpoint)) return "--api: " + *error;
    cli.api = std::get<api::Endpoint>(endpoint);
    // A non-loopback endpoint needs a token, which only --api_token_file above can supply.
    if (!cli.api->loopback && !cli.api_token) {
        return fmt::format("--api {} is not a loopback address and needs --api_token_file",
                           *api_text);
    }
    return std::nullopt;
}

}  // namespace

std::variant<std::vector<std::int32_t>, std::string> parse_device_list(std::string_view text) {
    // Splits on commas and reads each item as a decimal index from 0 to 1023, keeping the given
    // order and rejecting repeats: "0,2" gives {0, 2}, and "1,1" fails as given twice. An empty
    // item fails, so "" or "0," is an error.
    std::vector<std::int32_t> devices;
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const auto index = parse_decimal(std::string(item), 1023);
        if (!index) {
            // Escaped because the item comes straight from the command line or the file.
            return fmt::format("\"{}\" in --devices is not a GPU index (0 to 1023)",
                               logging::escape(item));
        }
        const auto value = static_cast<std::int32_t>(*index);
        // A linear search per item; the list can hold at most 1024 distinct indices.
        if (std::find(devices.begin(), devices.end(), value) != devices.end()) {
            return fmt::format("GPU {} is given twice in --devices", value);
        }
        devices.push_back(value);
        if (comma == std::string_view::npos) break;
        // Continues after the comma; the last item is the one with no comma after it.
        rest = rest.substr(comma + 1);
    }
    return devices;
}

namespace {

// Where CLI11 writes each option; text options are converted after the parse.
struct OptionTargets {
    // Each CLI11 parse gets its own set of targets and writes only into it.
    Cli cli;
    std::string threads_text;
    // Text defaults, shown in help through default_str and converted in finish; they must stay
    // valid decimals, because finish dereferences their parse.
    std::string batch_size_text = "573440000";
    std::string verbosity_text = "0";
    std::string work_timeout_text = "600";
    // Empty means not given: for devices that means all GPUs, and likewise no benchmark, no
    // temperature settings and no config file.
    std::string devices_text;
    std::string benchmark_text;
    // Optional, so check_api_options can tell an omitted --api from any given value.
    std::optional<std::string> api_text;
    std::string temp_limit_text;
    std::string temp_resume_text;
    std::string config_path;
    bool print_config = false;
};

// kPathOnly serves the first pass over the command line; kRead serves the file-only parse and the
// final combined one.
enum class ConfigMode {
    kPathOnly,  // --config is a plain option: the command line alone
    kRead,      // CLI11 applies the file under options the command line left out
};

// Called once per CLI::App with fresh targets. The defaults are written into the targets before
// the options are added, because the default_str calls below copy them.
void define_options(CLI::App& app, OptionTargets& t, std::uint64_t default_threads,
                    ConfigMode config_mode, bool pool_required) {
    Cli& cli = t.cli;
    cli.worker_name = "tazmer miner";
    t.threads_text = std::to_string(default_threads);

    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(30);
    app.formatter(formatter);
    // Neither version nor help can be set from a config file.
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion))
        ->configurable(false);
    app.get_help_ptr()->configurable(false);
    const std::string group = "Cli";
    // Required only when parse_cli says a pool is needed; --list_devices and --benchmark clear
    // that.
    app.add_option("--pool", cli.pool,
                   "Specify the domain name/IP address and port of pool to connect to")
        ->type_name("POOL")
        ->required(pool_required)
        ->check(pool_address())
        ->group(group);
    app.add_option("--address", cli.address, "Specify your mining reward address")
        ->type_name("ADDRESS")
        ->required(pool_required)
        ->group(group);
    app.add_option("--devices", t.devices_text,
                   "Mine on these GPUs only, comma-separated as --list_devices numbers them "
                   "[default: all]")
        ->type_name("LIST")
        ->check(device_list())
        ->group(group);
    // Flags get default_str("false") so help shows a default, while parse_cli rejects any "=value"
    // form.
    app.add_flag("--list_devices", cli.list_devices,
                 "Print the GPUs and exit, without contacting a pool")
        ->default_str("false")
        ->group(group);
    app.add_option("--benchmark", t.benchmark_text,
                   "Mine a random header offline for SECONDS (1 to 86400) on the chosen GPUs "
                   "and print the rates, without contacting a pool")
        ->type_name("SECONDS")
        ->check(decimal_from_to(1, 86400))
        ->group(group);
    app.add_option("--worker_name", cli.worker_name, "Specify your worker name")
        ->type_name("WORKER_NAME")
        ->default_str(cli.worker_name)
        ->group(group);
    // Any uint64 text is accepted; finish stores it in threads_count.
    app.add_option("--threads", t.threads_text, "Specify your worker thread count, deprecated")
        ->type_name("THREADS_COUNT")
        ->default_str(t.threads_text)
        ->check(decimal_up_to(std::numeric_limits<std::uint64_t>::max()))
        ->group(group);
    app.add_option("--batch_size", t.batch_size_text, "Specify batch size, deprecated")
        ->type_name("BATCH_SIZE")
        ->default_str(t.batch_size_text)
        ->check(decimal_up_to(std::numeric_limits<std::uint64_t>::max()))
        ->group(group);
    // Accepts 0 to 255, the range of uint8_t; the help lists only 0 to 3.
    app.add_option("--verbosity", t.verbosity_text, "Specify the verbosity [options: 0, 1, 2, 3]")
        ->type_name("VERBOSITY")
        ->default_str(t.verbosity_text)
        ->check(decimal_up_to(std::numeric_limits<std::uint8_t>::max()))
        ->group(group);
    app.add_flag("--tls", cli.tls, "Connect to server over tls")
        ->default_str("false")
        ->group(group);
    app.add_flag("--exit_on_gpu_down", cli.exit_on_gpu_down,
                 "Exit with status 3 as soon as any GPU is down, not only when all are")
        ->default_str("false")
        ->group(group);
    // One value per occurrence, appended in order, so repeated --backup_pool options keep their
    // order of preference.
    app.add_option("--backup_pool", cli.backup_pools,
                   "A pool to switch to when the one in use keeps failing; repeat it for "
                   "more, in order of preference")
        ->type_name("POOL")
        ->allow_extra_args(false)
        ->check(pool_address())
        ->group(group);
    app.add_option("--work_timeout", t.work_timeout_text,
                   "Reconnect when the pool sends no line for this many seconds: 0 (off) or "
                   "10 to 86400")
        ->type_name("SECONDS")
        ->default_str(t.work_timeout_text)
        ->check(work_timeout())
        ->group(group);
    // tls_verify does not set cli.tls itself; make_client_config derives TLS from it.
    app.add_flag("--tls_verify", cli.tls_verify,
                 "Verify the pools' TLS certificates and host names against the system's CAs; "
                 "implies --tls")
        ->default_str("false")
        ->group(group);
    app.add_option("--tls_ca", cli.tls_ca,
                   "Trust the CAs in this PEM file too; implies --tls_verify")
        ->type_name("FILE")
        ->check(readable_ca_file())
        ->group(group);
    app.add_option("--tls_fingerprint", cli.tls_fingerprint,
                   "Accept only this certificate from the primary pool (SHA-256 of its DER "
                   "form, 64 hex digits, colons allowed); implies --tls")
        ->type_name("HEX")
        ->check(certificate_fingerprint())
        ->group(group);
    app.add_option("--api", t.api_text,
                   "Serve the read-only HTTP API and dashboard on [ADDRESS:]PORT "
                   "(ADDRESS defaults to 127.0.0.1)")
        ->type_name("API")
        ->group(group);
    // Only the path is stored here; check_api_options reads the token.
    app.add_option("--api_token_file", cli.api_token_file,
                   "File holding the token the API requires; needed for a non-loopback --api")
        ->type_name("FILE")
        ->group(group);
    // Range checks across both options come after the parse (check_temperature_limit).
    app.add_option("--temp_limit", t.temp_limit_text,
                   "Pause a GPU at or above this temperature (°C): 0 (off) or 40 to 105 "
                   "[default: 0]")
        ->type_name("C")
        ->check(decimal_up_to(1000))
        ->group(group);
    // Bounded to 1000 here only to keep the value within int for the cast in finish;
    // check_temperature_limit applies the real ranges.
    app.add_option("--temp_resume", t.temp_resume_text,
                   "Resume a paused GPU below this temperature (°C): at least 30 and below "
                   "--temp_limit [default: the limit minus 10]")
        ->type_name("C")
        ->check(decimal_up_to(1000))
        ->group(group);

    const std::string config_help =
        "Read options from this TOML file (keys are the option names); the command line "
        "wins over it";
    CLI::Option* config = nullptr;
    // As a plain option, --config only records the path and the file is not read; set_config makes
    // CLI11 read the file and apply its keys to options the command line left out.
    if (config_mode == ConfigMode::kPathOnly) {
        config = app.add_option("--config", t.config_path, config_help);
    } else {
        config = app.set_config("--config", "", config_help);
        // A key that names no option fails the parse instead of being ignored.
        app.allow_config_extras(CLI::config_extras_mode::error);
    }
    // Not configurable, so a config file cannot name another config file; the same holds for
    // --print_config below.
    config->type_name("FILE")->configurable(false)->group(group);
    app.add_flag("--print_config", t.print_config,
                 "Print the settings in effect as a --config file and exit")
        ->default_str("false")
        ->configurable(false)
        ->group(group);
}

// CLI11 wants argv in reverse order as a vector of strings.
std::vector<std::string> reversed_arguments(std::span<const char* const> args) {
    std::vector<std::string> reversed;
    // Stops at i == 1, so args[0], the program name, is left out: {"prog", "--pool", "x"} becomes
    // {"x", "--pool"}.
    for (std::size_t i = args.size(); i > 1; --i) reversed.emplace_back(args[i - 1]);
    return reversed;
}

bool needs_no_pool(const OptionTargets& t) {
    // Also applied to the file's targets, so a file that sets list_devices or benchmark lifts the
    // pool requirement too.
    return t.cli.list_devices || !t.benchmark_text.empty();
}

// The checks across options, once the command line and the file are both applied.
std::optional<std::string> finish(OptionTargets& t) {
    // Each dereference below relies on the validators, or on the text defaults, having already
    // accepted the text within the same bound.
    Cli& cli = t.cli;
    // Empty benchmark text leaves benchmark_seconds as it was.
    if (!t.benchmark_text.empty()) {
        cli.benchmark_seconds = static_cast<std::uint32_t>(*parse_decimal(t.benchmark_text, 86400));
    }
    if (!t.devices_text.empty()) {
        cli.devices = std::get<std::vector<std::int32_t>>(parse_device_list(t.devices_text));
    }
    cli.threads_count = *parse_decimal(t.threads_text, std::numeric_limits<std::uint64_t>::max());
    cli.batch_size = *parse_decimal(t.batch_size_text, std::numeric_limits<std::uint64_t>::max());
    cli.verbosity = static_cast<std::uint8_t>(*parse_decimal(t.verbosity_text, 255));
    cli.work_timeout =
        static_cast<std::uint32_t>(*parse_decimal(t.work_timeout_text, kMaxWorkTimeout));
    // The checks run in the order TLS, temperature, API, and the first error is returned.
    if (auto error = check_tls_options(cli)) return error;
    const auto degrees = [](const std::string& text) -> std::optional<int> {
        // Empty text passes nullopt, so check_temperature_limit sees the option as not given.
        if (text.empty()) return std::nullopt;
        return static_cast<int>(*parse_decimal(text, 1000));
    };
    auto limit =
        telemetry::check_temperature_limit(degrees(t.temp_limit_text), degrees(t.temp_resume_text));
    // An unset limit.limit means check_temperature_limit rejected the pair, and its error is
    // returned.
    if (!limit.limit) return limit.error;
    cli.temp_limit = limit.limit->limit_celsius;
    cli.temp_resume = limit.limit->resume_celsius;
    return check_api_options(t.api_text, cli);
}

}  // namespace

CliParseResult parse_cli(std::span<const char* const> args, std::uint64_t default_threads,
                         std::ostream& out, std::ostream& err) {
    // Checks every argument after the program name before CLI11 sees it; the number reported is
    // the argument's position, counting from 1.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            print_error(err, fmt::format("command-line argument {} is not valid UTF-8", i));
            return {std::nullopt, 2};
        }
        // A plain CLI11 flag accepts "--tls=false" (and "--tls=true" even with overrides
        // disabled); a flag takes no value at all.
        for (const std::string_view flag :
             {"--tls", "--tls_verify", "--exit_on_gpu_down", "--list_devices", "--print_config"}) {
            // Matching the name and then an '=' keeps flags with a shared prefix apart:
            // "--tls_verify=1" starts with "--tls", but what follows is "_verify=1", so only the
            // --tls_verify entry rejects it.
            const std::string_view arg(args[i]);
            if (arg.starts_with(flag) && arg.substr(flag.size()).starts_with('=')) {
                print_error(err, fmt::format("{} takes no value, got \"{}\"", flag, arg));
                return {std::nullopt, 2};
            }
        }
    }
    const std::string description = "GPU miner for a BLAKE3 proof-of-work pool";

    // The command line alone first, so that its errors are told apart from the file's.
    // Listing the GPUs and the benchmark need no pool.
    bool pool_required = true;
    // Only these exact forms are recognised here; a file that sets them is handled when the
    // combined parse is set up.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg(args[i]);
        if (arg == "--list_devices" || arg == "--benchmark" || arg.starts_with("--benchmark=")) {
            pool_required = false;
        }
    }
    OptionTargets line;
    CLI::App line_app{description, std::string(kProgramName)};
    define_options(line_app, line, default_threads, ConfigMode::kPathOnly, pool_required);
    try {
        line_app.parse(reversed_arguments(args));
    } catch (const CLI::ParseError& e) {
        // Help and version arrive as a ParseError whose exit code is Success; line_app.exit prints
        // them, and parse_cli returns 0 with no Cli.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            line_app.exit(e, out, err);
            return {std::nullopt, 0};
        }
        // A required option may still come from the file.
        const bool required = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
        // A required option missing from the command line is forgiven only when --config was
        // given, since the file may supply it; this relies on config_path being filled before
        // CLI11 reports the missing option.
        if (!required || line.config_path.empty()) {
            print_error(err, required ? missing_required_message(line_app) : e.what());
            return {std::nullopt, 2};
        }
    }

    OptionTargets targets;
    std::optional<CLI::App> app;
    if (line.config_path.empty()) {
        // Without a config file, the first pass is the result.
        targets = std::move(line);
    } else {
        // Reported with config_file_problem's own text before CLI11 reads the file.
        if (auto problem = config_file_problem(line.config_path)) {
            print_error(err, *problem);
            return {std::nullopt, 2};
        }
        OptionTargets file;
        CLI::App file_app{description, std::string(kProgramName)};
        define_options(file_app, file, default_threads, ConfigMode::kRead, false);
        try {
            // The file alone, given as its path after --config in reversed order and with no pool
            // required, so only errors in the file show, worded by config_error_text.
            file_app.parse(std::vector<std::string>{line.config_path, "--config"});
        } catch (const CLI::ParseError& e) {
            print_error(err, config_error_text(line.config_path, e));
            return {std::nullopt, 2};
        }
        // Each part is valid alone: what is left to fail is an option neither gives.
        app.emplace(description, std::string(kProgramName));
        define_options(*app, targets, default_threads, ConfigMode::kRead,
                       pool_required && !needs_no_pool(file));
        try {
            app->parse(reversed_arguments(args));
        } catch (const CLI::ParseError& e) {
            const bool required = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
            print_error(err, required ? missing_required_message(*app) +
                                            " (on the command line or in the config file)"
                                      : std::string(e.what()));
            return {std::nullopt, 2};
        }
    }

    // Conversions and checks across options run on the final targets, whichever path produced
    // them.
    if (auto error = finish(targets)) {
        print_error(err, *error);
        return {std::nullopt, 2};
    }
    // Prints the settings in effect and returns status 0 without a Cli, so nothing is mined.
    if (targets.print_config) {
        auto rendered = render_config(targets.cli);
        // Index 1 of the variant is the error text.
        if (rendered.index() == 1) {
            print_error(err, std::get<1>(rendered));
            return {std::nullopt, 2};
        }
        out << std::get<0>(rendered);
        return {std::nullopt, 0};
    }
    return {std::move(targets.cli), 0};
}

std::optional<std::string> tls_options_warning(const Cli& cli) {
    const auto options = tls_check_options(cli);
    if (options.empty()) return std::nullopt;
    const auto plain = plain_tcp_pools(cli);
    if (plain.empty() || plain.size() == cli.backup_pools.size() + 1) return std::nullopt;
    return fmt::format("{} {} not protect the plain TCP pool{} {}: not encrypted, not checked",
                       fmt::join(options, " and "), options.size() == 1 ? "does" : "do",
                       plain.size() == 1 ? "" : "s", fmt::join(plain, ", "));
}

stratum::StratumClientConfig make_client_config(const Cli& cli) {
    stratum::StratumClientConfig config;
    config.address = cli.address;
    config.worker_name = cli.worker_name;
    // --tls_ca implies verification even without --tls_verify.
    config.tls_verification.verify = cli.tls_verify || !cli.tls_ca.empty();
    config.tls_verification.ca_file = cli.tls_ca;
    if (!cli.tls_fingerprint.empty()) {
        config.tls_verification.fingerprint =
            stratum::parse_certificate_fingerprint(cli.tls_fingerprint);
    }
    // Asking for a certificate check means asking for TLS, except where a pool's prefix
    // says otherwise.
    const bool tls_by_default = cli.tls || config.tls_verification.checks_anything();

    // Primary first, then the backups, so config.pools keeps the order of preference.
    std::vector<std::string> written{cli.pool};
    written.insert(written.end(), cli.backup_pools.begin(), cli.backup_pools.end());
    for (const auto& text : written) {
        auto parsed = stratum::parse_pool_address(text);
        if (auto* error = std::get_if<stratum::PoolAddressError>(&parsed)) {
            // The validators in parse_cli reject the same texts; a Cli built another way can still
            // reach this throw.
            throw std::invalid_argument(error->text);
        }
        auto pool = std::get<stratum::PoolAddress>(std::move(parsed));
        // Each pool leaves here with an explicit kTls or kTcp, with the default already applied to
        // pools written without a prefix.
        pool.scheme = pool.uses_tls(tls_by_default) ? stratum::PoolAddress::Scheme::kTls
                                                    : stratum::PoolAddress::Scheme::kTcp;
        config.pools.push_back(std::move(pool));
    }
    // The seconds from --work_timeout pass through work_timeout_from_environment before use.
    config.work_timeout =
        stratum::work_timeout_from_environment(std::chrono::seconds(cli.work_timeout));
    config.timings = stratum::ClientTimings::from_environment();
    return config;
}

namespace {

void append_quoted(std::string& out, std::string_view text) {
    // Escaped and quoted, so a value holding quotes or control characters stays on one line.
    out += '"';
    out += logging::escape(text);
    out += '"';
}

}  // namespace

std::string debug_render(const Cli& cli) {
    // Renders "Cli { field: value, ... }" with strings quoted and escaped, optional texts as None
    // or Some("..."), and devices as a bracketed list.
    std::string out = "Cli { pool: ";
    append_quoted(out, cli.pool);
    out += ", address: ";
    append_quoted(out, cli.address);
    out += ", worker_name: ";
    append_quoted(out, cli.worker_name);
    out += fmt::format(
        ", threads_count: {}, batch_size: {}, verbosity: {}, tls: {}, exit_on_gpu_down: {}",
        cli.threads_count, cli.batch_size, unsigned{cli.verbosity}, cli.tls, cli.exit_on_gpu_down);
    out += ", backup_pools: [";
    for (std::size_t i = 0; i < cli.backup_pools.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted(out, cli.backup_pools[i]);
    }
    out += fmt::format("], work_timeout: {}, tls_verify: {}, tls_ca: ", cli.work_timeout,
                       cli.tls_verify);
    // An empty text counts as not given and prints None.
    const auto append_optional = [&out](const std::string& text) {
        if (text.empty()) {
            out += "None";
            return;
        }
        out += "Some(";
        append_quoted(out, text);
        out += ')';
    };
    append_optional(cli.tls_ca);
    out += ", tls_fingerprint: ";
    append_optional(cli.tls_fingerprint);
    // The closing " }" is written here; the api and temperature parts below replace it.
    out += fmt::format(", devices: [{}], list_devices: {}, benchmark: {} }}",
                       fmt::join(cli.devices, ", "), cli.list_devices, cli.benchmark_seconds);
    // The token file path is never printed, only "<redacted>" or None.
    if (cli.api) {
        // Drops the trailing " }" so the api fields can go before a new one: "... benchmark: 0 }"
        // becomes "... benchmark: 0, api: ..., api_token_file: ... }".
        out.erase(out.size() - 2);
        // A host containing a colon is taken as IPv6 and bracketed: host ::1 on port 8080 prints
        // "[::1]:8080".
        const bool v6 = cli.api->host.find(':') != std::string::npos;
        out +=
            fmt::format(", api: \"{}{}{}:{}\", api_token_file: {} }}", v6 ? "[" : "", cli.api->host,
                        v6 ? "]" : "", cli.api->port, cli.api_token_file ? "<redacted>" : "None");
    }
    // The temperature fields appear only when a limit is set, using the same erase and re-close as
    // the api part.
    if (cli.temp_limit != 0) {
        out.erase(out.size() - 2);
        out += fmt::format(", temp_limit: {}, temp_resume: {} }}", cli.temp_limit, cli.temp_resume);
    }
    return out;
}

}  // namespace tazmer
