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
#include "main/utf8.hpp"
#include "stratum/stratum_client/pool_address.hpp"
#include "stratum/stratum_client/tls_context.hpp"

namespace tazmer {
namespace {

constexpr std::string_view kUsage =
    "Usage: tazmer_oremill [OPTIONS] --pool <POOL> --address <ADDRESS>";

// CLI11 reads integers with strtoull in base 0, which takes "-1" as 2^64 - 1, "010" as
// octal and clamps overflow, and reads a one-digit uint8_t as a character code: decimal
// options are therefore kept as text and converted here.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || ec != std::errc{} || ptr != end || value > max) return std::nullopt;
    return value;
}

CLI::Validator decimal_up_to(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            if (parse_decimal(text, max)) return {};
            return fmt::format("\"{}\" is not a decimal integer from 0 to {}", text, max);
        },
        "");
}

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
    std::string make_option_opts(const CLI::Option* option) const override {
        std::string out;
        if (option->get_type_size() != 0 && !option->get_type_name().empty()) {
            out += " " + option->get_type_name();
        }
        if (option->get_required()) out += " REQUIRED";
        return out;
    }
    std::string make_option_desc(const CLI::Option* option) const override {
        std::string description = option->get_description();
        if (!option->get_default_str().empty()) {
            description += " [default: " + option->get_default_str() + "]";
        }
        return description;
    }
};

constexpr std::uint64_t kMaxWorkTimeout = 86400;

CLI::Validator pool_address() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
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
            return stratum::ca_file_problem(path).value_or(std::string());
        },
        "");
}

CLI::Validator certificate_fingerprint() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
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
            const auto parsed = parse_device_list(text);
            if (const auto* error = std::get_if<std::string>(&parsed)) return *error;
            return {};
        },
        "");
}

void print_error(std::ostream& err, std::string_view message) {
    err << "error: " << message << "\n\n"
        << kUsage << "\n\nRun with --help for more information.\n";
}

// CLI11 stops at the first missing required option; name all of them.
std::string missing_required_message(const CLI::App& app) {
    std::vector<std::string> missing;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_required() && option->count() == 0) missing.push_back(option->get_name());
    }
    if (missing.size() == 1) return missing.front() + " is required";
    return fmt::format("{} are required", fmt::join(missing, " and "));
}

// Fills cli.api and cli.api_token; the error message never contains the token.
std::optional<std::string> check_api_options(const std::optional<std::string>& api_text, Cli& cli) {
    if (cli.api_token_file) {
        if (!api_text) return "--api_token_file needs --api";
        auto token = api::read_token_file(*cli.api_token_file);
        if (token.index() == 1) return std::get<1>(token);
        cli.api_token = std::move(std::get<0>(token));
    }
    if (!api_text) return std::nullopt;
    auto endpoint = api::parse_endpoint(*api_text);
    if (auto* error = std::get_if<std::string>(&endpoint)) return "--api: " + *error;
    cli.api = std::get<api::Endpoint>(endpoint);
    if (!cli.api->loopback && !cli.api_token) {
        return fmt::format("--api {} is not a loopback address and needs --api_token_file",
                           *api_text);
    }
    return std::nullopt;
}

}  // namespace

std::variant<std::vector<std::int32_t>, std::string> parse_device_list(std::string_view text) {
    std::vector<std::int32_t> devices;
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const auto index = parse_decimal(std::string(item), 1023);
        if (!index) {
            return fmt::format("\"{}\" in --devices is not a GPU index (0 to 1023)",
                               logging::escape(item));
        }
        const auto value = static_cast<std::int32_t>(*index);
        if (std::find(devices.begin(), devices.end(), value) != devices.end()) {
            return fmt::format("GPU {} is given twice in --devices", value);
        }
        devices.push_back(value);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return devices;
}

CliParseResult parse_cli(std::span<const char* const> args, std::uint64_t default_threads,
                         std::ostream& out, std::ostream& err) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            print_error(err, fmt::format("command-line argument {} is not valid UTF-8", i));
            return {std::nullopt, 2};
        }
        // A plain CLI11 flag accepts "--tls=false" (and "--tls=true" even with overrides
        // disabled); a flag takes no value at all.
        for (const std::string_view flag :
             {"--tls", "--tls_verify", "--exit_on_gpu_down", "--list_devices"}) {
            const std::string_view arg(args[i]);
            if (arg.starts_with(flag) && arg.substr(flag.size()).starts_with('=')) {
                print_error(err, fmt::format("{} takes no value, got \"{}\"", flag, arg));
                return {std::nullopt, 2};
            }
        }
    }

    Cli cli;
    cli.worker_name = "tazmer miner";
    std::string threads_text = std::to_string(default_threads);
    std::string batch_size_text = "573440000";
    std::string verbosity_text = "0";
    std::string work_timeout_text = "600";

    CLI::App app{"GPU miner for a BLAKE3 proof-of-work pool", std::string(kProgramName)};
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(30);
    app.formatter(formatter);
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion));
    const std::string group = "Cli";
    CLI::Option* pool_option =
        app.add_option("--pool", cli.pool,
                       "Specify the domain name/IP address and port of pool to connect to")
            ->type_name("POOL")
            ->required()
            ->check(pool_address())
            ->group(group);
    CLI::Option* address_option =
        app.add_option("--address", cli.address, "Specify your mining reward address")
            ->type_name("ADDRESS")
            ->required()
            ->group(group);
    std::string devices_text;
    app.add_option("--devices", devices_text,
                   "Mine on these GPUs only, comma-separated as --list_devices numbers them "
                   "[default: all]")
        ->type_name("LIST")
        ->check(device_list())
        ->group(group);
    app.add_flag("--list_devices", cli.list_devices,
                 "Print the GPUs and exit, without contacting a pool")
        ->default_str("false")
        ->group(group);
    std::string benchmark_text;
    app.add_option("--benchmark", benchmark_text,
                   "Mine a random header offline for SECONDS (1 to 86400) on the chosen GPUs "
                   "and print the rates, without contacting a pool")
        ->type_name("SECONDS")
        ->check(decimal_from_to(1, 86400))
        ->group(group);
    app.add_option("--worker_name", cli.worker_name, "Specify your worker name")
        ->type_name("WORKER_NAME")
        ->default_str(cli.worker_name)
        ->group(group);
    app.add_option("--threads", threads_text, "Specify your worker thread count, deprecated")
        ->type_name("THREADS_COUNT")
        ->default_str(threads_text)
        ->check(decimal_up_to(std::numeric_limits<std::uint64_t>::max()))
        ->group(group);
    app.add_option("--batch_size", batch_size_text, "Specify batch size, deprecated")
        ->type_name("BATCH_SIZE")
        ->default_str(batch_size_text)
        ->check(decimal_up_to(std::numeric_limits<std::uint64_t>::max()))
        ->group(group);
    app.add_option("--verbosity", verbosity_text, "Specify the verbosity [options: 0, 1, 2, 3]")
        ->type_name("VERBOSITY")
        ->default_str(verbosity_text)
        ->check(decimal_up_to(std::numeric_limits<std::uint8_t>::max()))
        ->group(group);
    app.add_flag("--tls", cli.tls, "Connect to server over tls")
        ->default_str("false")
        ->group(group);
    app.add_flag("--exit_on_gpu_down", cli.exit_on_gpu_down,
                 "Exit with status 3 as soon as any GPU is down, not only when all are")
        ->default_str("false")
        ->group(group);
    app.add_option("--backup_pool", cli.backup_pools,
                   "A pool to switch to when the one in use keeps failing; repeat it for "
                   "more, in order of preference")
        ->type_name("POOL")
        ->allow_extra_args(false)
        ->check(pool_address())
        ->group(group);
    app.add_option("--work_timeout", work_timeout_text,
                   "Reconnect when the pool sends no line for this many seconds: 0 (off) or "
                   "10 to 86400")
        ->type_name("SECONDS")
        ->default_str(work_timeout_text)
        ->check(work_timeout())
        ->group(group);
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

    // Listing the GPUs and the benchmark need no pool.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg(args[i]);
        if (arg == "--list_devices" || arg == "--benchmark" || arg.starts_with("--benchmark=")) {
            pool_option->required(false);
            address_option->required(false);
        }
    }
    std::optional<std::string> api_text;
    app.add_option("--api", api_text,
                   "Serve the read-only HTTP API and dashboard on [ADDRESS:]PORT "
                   "(ADDRESS defaults to 127.0.0.1)")
        ->type_name("API")
        ->group(group);
    app.add_option("--api_token_file", cli.api_token_file,
                   "File holding the token the API requires; needed for a non-loopback --api")
        ->type_name("FILE")
        ->group(group);

    try {
        // CLI11 wants argv in reverse order as a vector of strings.
        std::vector<std::string> reversed;
        for (std::size_t i = args.size(); i > 1; --i) reversed.emplace_back(args[i - 1]);
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, out, err);
            return {std::nullopt, 0};
        }
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            print_error(err, missing_required_message(app));
        } else {
            print_error(err, e.what());
        }
        return {std::nullopt, 2};
    }

    if (!benchmark_text.empty()) {
        cli.benchmark_seconds = static_cast<std::uint32_t>(*parse_decimal(benchmark_text, 86400));
    }
    if (!devices_text.empty()) {
        cli.devices = std::get<std::vector<std::int32_t>>(parse_device_list(devices_text));
    }
    cli.threads_count = *parse_decimal(threads_text, std::numeric_limits<std::uint64_t>::max());
    cli.batch_size = *parse_decimal(batch_size_text, std::numeric_limits<std::uint64_t>::max());
    cli.verbosity = static_cast<std::uint8_t>(*parse_decimal(verbosity_text, 255));
    cli.work_timeout =
        static_cast<std::uint32_t>(*parse_decimal(work_timeout_text, kMaxWorkTimeout));
    if (auto error = check_api_options(api_text, cli)) {
        print_error(err, *error);
        return {std::nullopt, 2};
    }
    return {std::move(cli), 0};
}

stratum::StratumClientConfig make_client_config(const Cli& cli) {
    stratum::StratumClientConfig config;
    config.address = cli.address;
    config.worker_name = cli.worker_name;
    config.tls_verification.verify = cli.tls_verify || !cli.tls_ca.empty();
    config.tls_verification.ca_file = cli.tls_ca;
    if (!cli.tls_fingerprint.empty()) {
        config.tls_verification.fingerprint =
            stratum::parse_certificate_fingerprint(cli.tls_fingerprint);
    }
    // Asking for a certificate check means asking for TLS, except where a pool's prefix
    // says otherwise.
    const bool tls_by_default = cli.tls || config.tls_verification.checks_anything();

    std::vector<std::string> written{cli.pool};
    written.insert(written.end(), cli.backup_pools.begin(), cli.backup_pools.end());
    for (const auto& text : written) {
        auto parsed = stratum::parse_pool_address(text);
        if (auto* error = std::get_if<stratum::PoolAddressError>(&parsed)) {
            throw std::invalid_argument(error->text);
        }
        auto pool = std::get<stratum::PoolAddress>(std::move(parsed));
        pool.scheme = pool.uses_tls(tls_by_default) ? stratum::PoolAddress::Scheme::kTls
                                                    : stratum::PoolAddress::Scheme::kTcp;
        config.pools.push_back(std::move(pool));
    }
    config.work_timeout =
        stratum::work_timeout_from_environment(std::chrono::seconds(cli.work_timeout));
    config.timings = stratum::ClientTimings::from_environment();
    return config;
}

namespace {

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    out += logging::escape(text);
    out += '"';
}

}  // namespace

std::string debug_render(const Cli& cli) {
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
    out += fmt::format(", devices: [{}], list_devices: {}, benchmark: {} }}",
                       fmt::join(cli.devices, ", "), cli.list_devices, cli.benchmark_seconds);
    if (cli.api) {
        out.erase(out.size() - 2);
        const bool v6 = cli.api->host.find(':') != std::string::npos;
        out +=
            fmt::format(", api: \"{}{}{}:{}\", api_token_file: {} }}", v6 ? "[" : "", cli.api->host,
                        v6 ? "]" : "", cli.api->port, cli.api_token_file ? "<redacted>" : "None");
    }
    return out;
}

}  // namespace tazmer
