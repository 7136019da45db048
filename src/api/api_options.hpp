#pragma once
// The --api endpoint and the token file, checked while the command line is parsed so that
// every mistake in them is a command-line error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tazmer::api {

struct Endpoint {
    std::string host;  // an IP address, without brackets
    std::uint16_t port = 0;
    bool loopback = false;

    bool operator==(const Endpoint&) const = default;
};

// "PORT" (meaning 127.0.0.1), "IPV4:PORT" or "[IPV6]:PORT". Host names are refused: what
// a name resolves to decides whether a token is needed, so it must be visible as written.
// Port 0 asks the system for a free port. The error is a sentence for the user.
std::variant<Endpoint, std::string> parse_endpoint(std::string_view text);

// The file's content with surrounding whitespace removed; an empty token or an unreadable
// file is an error. The message names the file, never its content.
std::variant<std::string, std::string> read_token_file(const std::string& path);

// A warning for the start-up log when users other than the file's owner can read it;
// empty when they cannot (or the file is gone).
std::optional<std::string> token_file_warning(const std::string& path);

}  // namespace tazmer::api
