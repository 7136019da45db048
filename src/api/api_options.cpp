/*
 * Checks the --api endpoint text and the token file. parse_endpoint splits host from port, accepts
 * only a literal IPv4 address or a bracketed IPv6 one, and marks loopback hosts; read_token_file
 * loads and trims the token; token_file_warning looks only at the file's permission bits.
 */
#include "api/api_options.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tazmer::api {
namespace {

bool is_loopback(const std::string& host, bool v6) {
    if (v6) {
        in6_addr address{};
        if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
        // ::ffff:127.x.x.x reaches the IPv4 loopback.
        return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
    }
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

std::variant<Endpoint, std::string> parse_endpoint(std::string_view text) {
    std::string_view host = "127.0.0.1";
    std::string_view port_text = text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        // Searching for "]:" makes a bracketed address without a port, such as "[::1]", an error.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::string("expected [IPV6]:PORT");
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        v6 = true;
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return std::string("an IPv6 address needs brackets: [IPV6]:PORT");
        }
    }
    unsigned port = 0;
    const char* end = port_text.data() + port_text.size();
    auto [ptr, ec] = std::from_chars(port_text.data(), end, port, 10);
    // from_chars takes no sign or spaces and must consume the whole text, so "+80", "80 " and ""
    // are refused; 70000 fails the range check.
    if (port_text.empty() || ec != std::errc{} || ptr != end || port > 65535) {
        return "\"" + std::string(port_text) + "\" is not a port from 0 to 65535";
    }
    Endpoint endpoint{std::string(host), static_cast<std::uint16_t>(port), false};
    // Sized for an IPv6 address, so it also holds an IPv4 one.
    unsigned char probe[sizeof(in6_addr)];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, endpoint.host.c_str(), probe) != 1) {
        return "\"" + endpoint.host + "\" is not an IP" + (v6 ? "v6" : "v4") + " address";
    }
    endpoint.loopback = is_loopback(endpoint.host, v6);
    return endpoint;
}

std::variant<std::string, std::string> read_token_file(const std::string& path) {
    struct stat status {};
    // A directory opens as a stream that reads nothing, which would pass for an empty file.
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return std::variant<std::string, std::string>(
            std::in_place_index<1>, "the token file \"" + path + "\" is a directory");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::variant<std::string, std::string>(
            std::in_place_index<1>,
            "cannot read the token file \"" + path + "\": " + std::strerror(errno));
    }
    std::ostringstream content;
    content << file.rdbuf();
    std::string token = content.str();
    constexpr const char* kSpace = " \t\r\n\v\f";
    const auto first = token.find_first_not_of(kSpace);
    if (first == std::string::npos) {
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      "the token file \"" + path + "\" is empty");
    }
    // Trims both ends only; whitespace inside the token is kept.
    token = token.substr(first, token.find_last_not_of(kSpace) - first + 1);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(token));
}

std::optional<std::string> token_file_warning(const std::string& path) {
    struct stat status {};
    // No warning when stat fails or neither group nor others can read; mode 0644, for instance,
    // warns with "0644".
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) {
        return std::nullopt;
    }
    return fmt::format(
        "the token file \"{}\" can be read by users other than its owner (mode {:04o}); "
        "chmod 600 it",
        path, status.st_mode & 07777);
}

}  // namespace tazmer::api
