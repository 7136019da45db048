/*
 * Finds where a request head ends in a growing receive buffer, and parses that head into either a
 * RequestHead or a HeadError carrying the status to answer with. find_head_end runs on the bytes
 * received so far; once it returns an index, the caller passes the prefix up to that index to
 * parse_head. Both skip the same leading empty lines first, so parse_head reads the head that
 * find_head_end located. The parse checks the line breaks, then the request line, each header, and
 * last the framing, method and body rules, and the first failed check decides the status.
 */
#include "api/http_head.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tazmer::api {
namespace {

// Letters and digits count only in ASCII: std::isalnum may accept bytes above 0x7f in some
// locales, and the u < 0x80 test refuses them.
bool is_tchar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) return u < 0x80;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, so an empty method, or a header line that starts with ':', is
// refused.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Visible ASCII, space, tab and bytes above 0x7f; no other control byte.
bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// Casts to unsigned char first because std::tolower on a negative char is undefined; header names
// and Connection options compare case-insensitively through this.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips spaces and tabs from both ends; a value made only of white space becomes empty.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Counts the leading bytes that form "\r\n" or "\n" lines. Returns 0 for an empty buffer or one
// that starts with a request line; a lone "\r" is not skipped.
std::size_t skip_empty_lines(std::string_view buffer) {
    std::size_t at = 0;
    for (;;) {
        if (buffer.substr(at).starts_with("\r\n")) {
            at += 2;
        } else if (buffer.substr(at).starts_with("\n")) {
            at += 1;
        } else {
            return at;
        }
    }
}

// Every head error other than 405, 413 and 505 is a 400.
HeadError bad(std::string reason) {
    return {400, std::move(reason)};
}

}  // namespace

// Searches from past the leading empty lines, so an "\r\n\r\n" sent before a request is not taken
// as the end of an empty head. Example: "\r\nGET / HTTP/1.0\n\n" gives start 2, a line feed at 16
// and the blank line at 17, and returns 18, the buffer's length.
std::optional<std::size_t> find_head_end(std::string_view buffer) {
    const std::size_t start = skip_empty_lines(buffer);
    // A line feed followed by an empty line, with or without its carriage return.
    for (std::size_t at = buffer.find('\n', start); at != std::string_view::npos;
         at = buffer.find('\n', at + 1)) {
        const std::string_view rest = buffer.substr(at + 1);
        if (rest.starts_with("\n")) return at + 2;
        if (rest.starts_with("\r\n")) return at + 3;
    }
    // No blank line yet, so the caller must read more bytes.
    return std::nullopt;
}

std::variant<RequestHead, HeadError> parse_head(std::string_view head) {
    std::vector<std::string_view> lines;
    head.remove_prefix(skip_empty_lines(head));
    while (!head.empty()) {
        const auto end = head.find('\n');
        // Reached only when text follows the last line feed with no blank line before it.
        if (end == std::string_view::npos) return bad("incomplete line");
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 1);
        // CRLF and bare LF endings are both accepted; only the final carriage return is dropped.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A lone carriage return ends a line for some parsers and not for others.
        if (line.find('\r') != std::string_view::npos) return bad("stray carriage return");
        // The blank line ends the head, and any bytes after it in `head` are ignored.
        if (line.empty()) break;
        lines.push_back(line);
    }
    // Covers a head made only of empty lines.
    if (lines.empty()) return bad("no request line");

    RequestHead request;
    const std::string_view request_line = lines.front();
    // Exactly two single spaces are required. "GET  / HTTP/1.1" has a third space and is refused,
    // as is a line with fewer than two.
    const auto space1 = request_line.find(' ');
    const auto space2 = request_line.find(' ', space1 == std::string_view::npos ? 0 : space1 + 1);
    if (space1 == std::string_view::npos || space2 == std::string_view::npos ||
        request_line.find(' ', space2 + 1) != std::string_view::npos) {
        return bad("malformed request line");
    }
    const std::string_view method = request_line.substr(0, space1);
    // For "GET /a?b=1 HTTP/1.1" this gives method "GET", target "/a?b=1" and version "HTTP/1.1";
    // the path kept below is "/a".
    const std::string_view target = request_line.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = request_line.substr(space2 + 1);
    if (!is_token(method)) return bad("malformed method");
    // Origin form only: an absolute URI would name a host of its own beside Host.
    if (!target.starts_with('/') ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
        return bad("malformed request target");
    }
    if (version == "HTTP/1.0") {
        request.http_1_0 = true;
    } else if (version != "HTTP/1.1") {
        // A well-formed but unserved version such as "HTTP/2.0" gets 505. Anything else, such as
        // the nine-byte "HTTP/1.10", gets 400.
        const bool http = version.size() == 8 && version.starts_with("HTTP/") &&
                          std::isdigit(static_cast<unsigned char>(version[5])) != 0 &&
                          version[6] == '.' &&
                          std::isdigit(static_cast<unsigned char>(version[7])) != 0;
        if (http) return HeadError{505, "only HTTP/1.0 and HTTP/1.1 are served"};
        return bad("malformed HTTP version");
    }
    request.method = std::string(method);
    request.path = std::string(target.substr(0, target.find('?')));

    bool has_length = false;
    bool nonzero_length = false;
    bool chunked_or_other = false;
    bool encoded = false;
    bool close = false;
    bool keep_alive = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // Lines here are never empty, since an empty one ended the split above, so front() always
        // has a byte.
        if (line.front() == ' ' || line.front() == '\t') return bad("folded header line");
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return bad("header line without a colon");
        // No white space may stand between the name and its colon.
        if (!is_token(line.substr(0, colon))) return bad("malformed header name");
        const std::string name = lower(line.substr(0, colon));
        // Names compare lower-cased; values keep their case and lose surrounding spaces and tabs.
        const std::string_view value = trim(line.substr(colon + 1));
        if (!is_field_value(value)) return bad("control byte in a header value");

        if (name == "content-length") {
            // Repeated lengths, even equal ones, are where smuggling starts.
            if (has_length) return bad("repeated Content-Length");
            has_length = true;
            if (value.empty() || !std::all_of(value.begin(), value.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
                return bad("malformed Content-Length");
            }
            // Leading zeros are allowed: "000" counts as a zero length, while "0010" counts as
            // nonzero and later draws 413.
            nonzero_length = value.find_first_not_of('0') != std::string_view::npos;
        } else if (name == "transfer-encoding") {
            // Any Transfer-Encoding value, chunked or not, counts as a body.
            chunked_or_other = true;
        } else if (name == "content-encoding") {
            encoded = true;
        } else if (name == "host") {
            if (request.host) return bad("repeated Host");
            // An empty Host value still sets the optional, so it passes the HTTP/1.1 check below.
            request.host = std::string(value);
        } else if (name == "authorization") {
            if (request.authorization) return bad("repeated Authorization");
            request.authorization = std::string(value);
        } else if (name == "connection") {
            // Splits on commas and checks each trimmed, lower-cased option. For example,
            // "Keep-Alive, Close" sets both flags, and close wins below.
            std::string_view rest = value;
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                const std::string option = lower(trim(rest.substr(0, comma)));
                close = close || option == "close";
                keep_alive = keep_alive || option == "keep-alive";
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
    }
    // The checks run in this order, so a POST with conflicting framing gets 400 rather than 405,
    // and a POST with a nonzero length gets 405 rather than 413.
    if (has_length && chunked_or_other) return bad("both Transfer-Encoding and Content-Length");
    if (encoded) return bad("a request here has no content to encode");
    if (!request.http_1_0 && !request.host) return bad("HTTP/1.1 needs Host");
    if (request.method != "GET" && request.method != "HEAD") {
        return HeadError{405, "method not allowed"};
    }
    // Never read: no endpoint takes a body.
    if (nonzero_length || chunked_or_other) return HeadError{413, "a request takes no body"};
    // An HTTP/1.1 connection stays open unless close was asked. An HTTP/1.0 connection stays open
    // only when keep-alive was asked and close was not.
    request.keep_alive = !close && (!request.http_1_0 || keep_alive);
    return request;
}

}  // namespace tazmer::api
