#include "main/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>
#include <ostream>
#include <string_view>

#include "logging/escape.hpp"
#include "main/utf8.hpp"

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

CliParseResult parse_cli(std::span<const char* const> args, std::uint64_t default_threads,
                         std::ostream& out, std::ostream& err) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            print_error(err, fmt::format("command-line argument {} is not valid UTF-8", i));
            return {std::nullopt, 2};
        }
        // A plain CLI11 flag accepts "--tls=false" (and "--tls=true" even with overrides
        // disabled); the flag takes no value at all.
        if (std::string_view(args[i]).starts_with("--tls=")) {
            print_error(err, fmt::format("--tls takes no value, got \"{}\"", args[i]));
            return {std::nullopt, 2};
        }
    }

    Cli cli;
    cli.worker_name = "tazmer miner";
    std::string threads_text = std::to_string(default_threads);
    std::string batch_size_text = "573440000";
    std::string verbosity_text = "0";

    CLI::App app{"GPU miner for a BLAKE3 proof-of-work pool", std::string(kProgramName)};
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(30);
    app.formatter(formatter);
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion));
    const std::string group = "Cli";
    app.add_option("--pool", cli.pool,
                   "Specify the domain name/IP address and port of pool to connect to")
        ->type_name("POOL")
        ->required()
        ->group(group);
    app.add_option("--address", cli.address, "Specify your mining reward address")
        ->type_name("ADDRESS")
        ->required()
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

    cli.threads_count = *parse_decimal(threads_text, std::numeric_limits<std::uint64_t>::max());
    cli.batch_size = *parse_decimal(batch_size_text, std::numeric_limits<std::uint64_t>::max());
    cli.verbosity = static_cast<std::uint8_t>(*parse_decimal(verbosity_text, 255));
    if (auto error = check_api_options(api_text, cli)) {
        print_error(err, *error);
        return {std::nullopt, 2};
    }
    return {std::move(cli), 0};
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
    out += fmt::format(", threads_count: {}, batch_size: {}, verbosity: {}, tls: {} }}",
                       cli.threads_count, cli.batch_size, unsigned{cli.verbosity}, cli.tls);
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
