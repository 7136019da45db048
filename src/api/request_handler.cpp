#include "api/request_handler.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "api/dashboard_page.hpp"
#include "api/metrics.hpp"
#include "api/summary_json.hpp"

namespace tazmer::api {
namespace {

std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Hashing first makes the comparison's time independent of both the content and the
// length of what the client sent.
bool token_matches(std::string_view presented, std::string_view expected) {
    const auto a = sha256(presented);
    const auto b = sha256(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string csp_hash(std::string_view page, std::string_view open, std::string_view close) {
    const auto begin = page.find(open);
    const auto end = page.find(close, begin);
    if (begin == std::string_view::npos || end == std::string_view::npos) {
        throw std::logic_error("the dashboard page lacks its inline " + std::string(open));
    }
    const auto digest = sha256(page.substr(begin + open.size(), end - begin - open.size()));
    std::array<unsigned char, 45> base64{};
    EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data())) + "'";
}

bool needs_token(const std::string& path) {
    return path == "/metrics" || path.starts_with("/api/");
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "NAME" or "NAME:PORT" (NAME may be a bracketed IPv6 address): the name, lower case;
// empty when the port is not a number.
std::optional<std::string> host_name(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc{} || end != port.data() + port.size() || value > 65535) {
            return std::nullopt;
        }
    }
    return lower(name);
}

}  // namespace

std::string dashboard_csp() {
    static const std::string policy = [] {
        const std::string_view page = dashboard_page();
        return "default-src 'none'; script-src " + csp_hash(page, "<script>", "</script>") +
               "; style-src " + csp_hash(page, "<style>", "</style>") +
               "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
               "frame-ancestors 'none'";
    }();
    return policy;
}

RequestHandler::RequestHandler(Endpoint endpoint, std::optional<std::string> token,
                               SnapshotSource source)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      source_(std::move(source)),
      csp_(dashboard_csp()) {}

// On a loopback address the miner is reachable only from this machine, but a web page
// there can still reach it through a name of its own that resolves to 127.0.0.1 (DNS
// rebinding): the browser then sends that name as Host. Only names that mean this machine
// are answered. Elsewhere the token is the guard.
bool RequestHandler::host_allowed(const std::optional<std::string>& host) const {
    if (!endpoint_.loopback || !host) return true;  // no Host: HTTP/1.0, never a browser
    const auto name = host_name(*host);
    if (!name) return false;
    const bool v6 = endpoint_.host.find(':') != std::string::npos;
    const std::string bound = lower(v6 ? "[" + endpoint_.host + "]" : endpoint_.host);
    return *name == "127.0.0.1" || *name == "localhost" || *name == "[::1]" || *name == bound;
}

Response RequestHandler::handle(const RequestHead& request) const {
    if (!host_allowed(request.host)) {
        return text_response(421, "this miner answers only to a loopback name");
    }
    if (token_ && needs_token(request.path)) {
        const std::string& header = request.authorization.value_or("");
        // The scheme's name is case-insensitive; the token is not.
        constexpr std::string_view kScheme = "bearer ";
        const bool ok = header.size() > kScheme.size() &&
                        strncasecmp(header.c_str(), kScheme.data(), kScheme.size()) == 0 &&
                        token_matches(std::string_view(header).substr(kScheme.size()), *token_);
        if (!ok) {
            Response response = text_response(401, "unauthorized");
            response.headers.emplace_back("WWW-Authenticate", "Bearer");
            return response;
        }
    }
    Response response;
    if (request.path == "/") {
        response.content_type = "text/html; charset=utf-8";
        response.body = std::string(dashboard_page());
        response.headers = {{"Content-Security-Policy", csp_}, {"X-Frame-Options", "DENY"}};
    } else if (request.path == "/api/v1/summary") {
        response.content_type = "application/json";
        response.body = summary_json(source_());
    } else if (request.path == "/metrics") {
        response.content_type = std::string(kMetricsContentType);
        response.body = render_metrics(source_());
    } else {
        return text_response(404, "not found");
    }
    return response;
}

}  // namespace tazmer::api
