/*
 * Builds the API's responses and turns each one into the bytes sent for a request. text_response
 * makes a short plain-text Response. serialize writes any Response as a status line, a fixed set
 * of common headers, the Response's extra headers, an optional Connection header and the body.
 */
#include "api/http_response.hpp"

#include <fmt/format.h>

namespace tazmer::api {
namespace {

// A status missing from this switch still serializes, with the phrase "Unknown".
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

}  // namespace

Response text_response(int status, std::string text) {
    Response response;
    response.status = status;
    response.body = std::move(text) + "\n";
    // A 405 lists exactly the methods parse_head lets through.
    if (status == 405) response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
}

std::string serialize(const Response& response, bool head_only, bool close, bool keep_alive_1_0) {
    // Content-Length is the body's size even when head_only drops the body, so a HEAD answer
    // announces the length its GET would send.
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n",
        response.status, reason_phrase(response.status), response.content_type,
        response.body.size());
    for (const auto& [name, value] : response.headers)
        out += fmt::format("{}: {}\r\n", name, value);
    // close takes precedence. With neither flag, no Connection header is written, which HTTP/1.1
    // reads as staying open.
    if (close) {
        out += "Connection: close\r\n";
    } else if (keep_alive_1_0) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (!head_only) out += response.body;
    return out;
}

}  // namespace tazmer::api
