#include "stratum/stratum_client/pool_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cctype>
#include <charconv>
#include <optional>

namespace tazmer::stratum {
namespace {

// Appended to the messages about a missing or malformed part, so the user sees the accepted form.
constexpr std::string_view kExpected = "expected [tcp://|tls://]HOST:PORT";

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63 characters; a final dot
// (a fully qualified name) is allowed. Anything else would only fail later in the
// resolver with a message that does not point at the command line.
std::optional<std::string> name_problem(std::string_view host) {
    // The total length is checked before the characters and labels.
    if (host.size() > 253) return "the host name is longer than 253 characters";
    for (char c : host) {
        if (!is_name_character(c)) {
            return fmt::format("the host name contains '{}'", c);
        }
    }
    std::string_view rest = host;
    // Only one final dot is dropped: "pool.example." passes, but "pool.example.." leaves
    // "pool.example." and so ends with an empty label.
    if (rest.ends_with('.')) rest.remove_suffix(1);
    while (true) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        if (label.empty()) return std::string("the host name has an empty label");
        if (label.size() > 63) return std::string("a label of the host name is over 63 characters");
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return std::nullopt;
}

// Hosts such as "1e3" fail this test and go to the name rules instead of the IPv4 parser.
bool looks_numeric(std::string_view host) {
    return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

PoolAddressError error(std::string_view text, std::string reason) {
    return {fmt::format("\"{}\" is not a pool address: {}", text, reason)};
}

}  // namespace

std::string PoolAddress::display() const {
    // An IP host that contains a colon can only be IPv6, which needs brackets to keep its colons
    // apart from the port's.
    if (host_is_ip && host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

std::variant<PoolAddress, PoolAddressError> parse_pool_address(std::string_view text) {
    PoolAddress pool;
    std::string_view rest = text;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        const auto scheme = rest.substr(0, scheme_end);
        // Schemes are case-insensitive, as in URLs.
        const auto is = [scheme](std::string_view name) {
            return scheme.size() == name.size() &&
                   std::equal(scheme.begin(), scheme.end(), name.begin(), [](char a, char b) {
                       // Only the scheme's side is lowered, so the names compared against must be
                       // lowercase; "TLS" and "Tls" both match "tls".
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
        };
        if (is("tcp")) {
            pool.scheme = PoolAddress::Scheme::kTcp;
        } else if (is("tls")) {
            pool.scheme = PoolAddress::Scheme::kTls;
        } else {
            return error(text, fmt::format("unknown prefix \"{}://\" ({})", scheme, kExpected));
        }
        // Plus 3 skips the "://" itself; without a prefix the scheme stays kUnspecified.
        rest.remove_prefix(scheme_end + 3);
    }

    std::string_view host;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return error(text, "the '[' has no matching ']'");
        // For "[::1]:3333", close is 4, the host is "::1" and the port starts at index 6.
        host = rest.substr(1, close - 1);
        // Also rejects "[::1]" with nothing after the bracket.
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            return error(text, fmt::format("no port after the IPv6 address ({})", kExpected));
        }
        port = rest.substr(close + 2);
        asio::error_code ec;
        asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return error(text, fmt::format("\"{}\" is not an IPv6 address", host));
        pool.host_is_ip = true;
    } else {
        // The last colon is taken as the port separator, so "a:b:3333" yields host "a:b" and the
        // hint about brackets.
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            return error(text, fmt::format("no port ({})", kExpected));
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return error(text, "an IPv6 address goes in brackets, as in [2001:db8::1]:3333");
        }
        if (host.empty()) return error(text, fmt::format("no host ({})", kExpected));
        if (looks_numeric(host)) {
            // "127.1" or "300.1.2.3" would reach the resolver, which reads some of them
            // as addresses of its own choosing.
            asio::error_code ec;
            asio::ip::make_address_v4(std::string(host), ec);
            if (ec) return error(text, fmt::format("\"{}\" is not an IPv4 address", host));
            pool.host_is_ip = true;
        } else if (auto problem = name_problem(host)) {
            return error(text, *problem);
        }
    }

    if (port.empty()) return error(text, fmt::format("no port ({})", kExpected));
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The range is checked before trailing text, and only when every character was read: "70000"
    // and "0" get the range message, a number too large for unsigned gets it as well, while "80x",
    // "-1" and "+80" get the not-decimal message below.
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc{} && end == port.data() + port.size() && (value == 0 || value > 65535))) {
        return error(text, fmt::format("the port {} is not from 1 to 65535", port));
    }
    if (ec != std::errc{} || end != port.data() + port.size()) {
        return error(text, fmt::format("the port \"{}\" is not a decimal number", port));
    }
    pool.host = std::string(host);
    // The value here lies between 1 and 65535, so the narrowing keeps it unchanged.
    pool.port = static_cast<std::uint16_t>(value);
    return pool;
}

}  // namespace tazmer::stratum
