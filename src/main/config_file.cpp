/*
 * Checks a --config TOML file before CLI11 applies it, rewords CLI11's parse errors so they name
 * the file and the key, and writes a Cli back out as such a file. config_file_problem reads the
 * whole file once and rejects a directory, an unreadable, oversized or non-UTF-8 file. It then
 * runs CLI11's TOML reader over that text to catch syntax errors and values cut short at a "#".
 * config_error_text chooses its wording by matching the start of CLI11's message text.
 * render_config writes one line per setting and reports the first value that toml_text cannot
 * quote.
 */
#include "main/config_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "logging/escape.hpp"
#include "main/utf8.hpp"

namespace tazmer {
namespace {

// Settings files are a few hundred bytes; anything near this is not one.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// The path goes through logging::escape before it is put in the message, and every message built
// in this file starts with it.
std::string in_file(const std::string& path, std::string_view text) {
    return fmt::format("config file \"{}\": {}", logging::escape(path), text);
}

}  // namespace

std::optional<std::string> config_file_problem(const std::string& path) {
    std::error_code ec;
    // The error code is ignored, so a path that cannot be examined falls through to the open below
    // and is reported with its errno.
    if (std::filesystem::is_directory(path, ec)) return in_file(path, "it is a directory");
    std::ifstream file(path, std::ios::binary);
    // errno is read straight after the failed open, before another call can overwrite it.
    if (!file) return in_file(path, fmt::format("cannot read it: {}", std::strerror(errno)));
    std::ostringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    // The limit is checked only after the whole file has been read; 1 << 20 is 1,048,576 bytes, so
    // a file of exactly that size passes and one byte more fails.
    if (text.size() > kMaxConfigBytes) return in_file(path, "larger than 1 MiB");
    if (!is_valid_utf8(text)) return in_file(path, "not valid UTF-8");

    std::istringstream input(text);
    std::vector<CLI::ConfigItem> items;
    try {
        // The reader runs on the text already checked rather than on the path, so the checks above
        // apply to exactly what it parses; a syntax error becomes a message from
        // config_error_text.
        items = CLI::ConfigTOML().from_config(input);
    } catch (const CLI::ParseError& e) {
        return config_error_text(path, e);
    }
    for (const auto& item : items) {
        for (const auto& value : item.inputs) {
            // The reader drops a matched pair of quotes; one left over means the value was
            // cut at a "#", which it takes for a comment even inside quotes.
            if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
                // Only the first such value is reported; e.g. key = "a#b" reaches here as "a,
                // still holding its opening quote.
                return in_file(path, fmt::format("key \"{}\": the text is not closed (a value "
                                                 "cannot hold \"#\")",
                                                 logging::escape(item.fullname())));
            }
        }
    }
    return std::nullopt;
}

// Chooses the wording from CLI11's message text, not from the error's type; e.g. "INI was not able
// to parse server.++" becomes unknown section [server], and "INI was not able to parse colour"
// becomes unknown key "colour".
std::string config_error_text(const std::string& path, const CLI::ParseError& error) {
    const std::string_view message = error.what();
    constexpr std::string_view kExtra = "INI was not able to parse ";
    constexpr std::string_view kConversion = "Could not convert: --";
    if (message.starts_with(kExtra)) {
        std::string_view key = message.substr(kExtra.size());
        if (key.ends_with(".++")) {
            key.remove_suffix(3);
            return in_file(path, fmt::format("unknown section [{}]", logging::escape(key)));
        }
        return in_file(path, fmt::format("unknown key \"{}\"", logging::escape(key)));
    }
    if (message.starts_with(kConversion)) {
        // "Could not convert: --tls = maybe"; only flags get here.
        const std::string_view rest = message.substr(kConversion.size());
        // E.g. "Could not convert: --tls = maybe" gives key "tls" and value "maybe"; a message
        // without " = " falls through to the general forms below.
        const std::size_t equals = rest.find(" = ");
        if (equals != std::string_view::npos) {
            return in_file(path, fmt::format("key \"{}\": \"{}\" is neither true nor false",
                                             logging::escape(rest.substr(0, equals)),
                                             logging::escape(rest.substr(equals + 3))));
        }
    }
    // "--verbosity: ..." from a check, or "help: This option is not allowed ...".
    std::string_view rest = message;
    if (rest.starts_with("--")) rest.remove_prefix(2);
    const std::size_t colon = rest.find(": ");
    // The text before ": " is taken as a key only when it holds no space, so a sentence that
    // merely contains a colon is not split; e.g. "--verbosity: too big" becomes key "verbosity":
    // too big.
    if (colon != std::string_view::npos && rest.substr(0, colon).find(' ') == std::string::npos) {
        return in_file(path, fmt::format("key \"{}\": {}", logging::escape(rest.substr(0, colon)),
                                         rest.substr(colon + 2)));
    }
    // Any other message is passed on whole, with only the file prefix added.
    return in_file(path, message);
}

namespace {

// CLI11's reader takes quotes off but knows no escapes, so a value is written in the quote
// mark it does not hold.
std::optional<std::string> toml_text(std::string_view text) {
    // A "#" would be read back as the start of a comment, and a control character cannot be
    // written in a one-line value, so either makes the text unwritable.
    for (const char c : text) {
        if (c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    // Double quotes are preferred; e.g. a"b is written as 'a"b', and a text holding both quote
    // marks cannot be written at all.
    if (text.find('"') == std::string_view::npos) return fmt::format("\"{}\"", text);
    if (text.find('\'') == std::string_view::npos) return fmt::format("'{}'", text);
    return std::nullopt;
}

}  // namespace

// The lambda skips empty values, so an unset worker_name or tls_ca writes no line and reads back
// as empty; once problem is set it writes nothing more, and the rest of the text is still built
// but then discarded.
std::variant<std::string, std::string> render_config(const Cli& cli) {
    std::string out = fmt::format("# Effective settings of {} {}\n", kProgramName, kProgramVersion);
    std::optional<std::string> problem;
    const auto text = [&](std::string_view key, std::string_view value) {
        if (value.empty() || problem) return;
        if (auto q = toml_text(value)) {
            out += fmt::format("{} = {}\n", key, *q);
        } else {
            problem = fmt::format(
                "--print_config: the value of {} cannot be written to a config file: it holds "
                "\"#\", a control character or both quote marks",
                key);
        }
    };
    text("pool", cli.pool);
    text("address", cli.address);
    // All backup pools go into one TOML array, kept in order of preference; a pool that cannot be
    // quoted sets problem, so the empty placeholder pushed for it is never returned.
    if (!cli.backup_pools.empty()) {
        std::vector<std::string> pools;
        for (const auto& pool : cli.backup_pools) {
            auto q = toml_text(pool);
            if (!q) problem = "--print_config: a backup_pool cannot be written to a config file";
            pools.push_back(q.value_or(""));
        }
        out += fmt::format("backup_pool = [{}]\n", fmt::join(pools, ", "));
    }
    text("worker_name", cli.worker_name);
    // Both flags are always written, whatever their value, and fmt prints a bool as true or false.
    out += fmt::format("tls = {}\ntls_verify = {}\n", cli.tls, cli.tls_verify);
    text("tls_ca", cli.tls_ca);
    text("tls_fingerprint", cli.tls_fingerprint);
    out += fmt::format("work_timeout = {}\n", cli.work_timeout);
    // Written as one quoted list in the form parse_device_list reads; e.g. devices 0, 2, 3 give
    // devices = "0,2,3".
    if (!cli.devices.empty()) out += fmt::format("devices = \"{}\"\n", fmt::join(cli.devices, ","));
    // --threads and --batch_size are left out: they have no effect.
    out += fmt::format("exit_on_gpu_down = {}\nverbosity = {}\n", cli.exit_on_gpu_down,
                       unsigned{cli.verbosity});
    // A limit of 0 means off, and then neither temperature key is written.
    if (cli.temp_limit != 0) {
        out += fmt::format("temp_limit = {}\ntemp_resume = {}\n", cli.temp_limit, cli.temp_resume);
    }
    if (cli.api) {
        // A host holding ":" is taken as IPv6 and bracketed, e.g. host ::1 and port 4000 give api
        // = "[::1]:4000", so the port's colon stays apart from the address.
        const bool v6 = cli.api->host.find(':') != std::string::npos;
        out += fmt::format("api = \"{}{}{}:{}\"\n", v6 ? "[" : "", cli.api->host, v6 ? "]" : "",
                           cli.api->port);
    }
    // The path only: the token never leaves the file it is in.
    if (cli.api_token_file) text("api_token_file", *cli.api_token_file);
    if (cli.list_devices) out += "list_devices = true\n";
    if (cli.benchmark_seconds != 0) out += fmt::format("benchmark = {}\n", cli.benchmark_seconds);
    // Both alternatives are std::string, so the index must be named: index 1 holds the error and
    // index 0 the file text.
    if (problem) return std::variant<std::string, std::string>(std::in_place_index<1>, *problem);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
}

}  // namespace tazmer
