#pragma once
// The head of an HTTP/1.x request, parsed strictly: the API serves GET and HEAD only, so
// any sign of a body, and any framing that two parsers could read differently, ends the
// request here, before a byte past the head is looked at.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tazmer::api {

inline constexpr std::size_t kMaxHeadBytes = 8 * 1024;

struct RequestHead {
    std::string method;
    std::string path;  // the target up to '?', as sent (no percent-decoding)
    bool http_1_0 = false;
    std::optional<std::string> host;
    std::optional<std::string> authorization;
    // From the Connection header and the version: whether the client expects the
    // connection to stay open after the response.
    bool keep_alive = true;
};

// A request refused from its head alone; the connection closes after the answer.
struct HeadError {
    int status;
    std::string reason;  // the response body's text
};

// Where the head in `buffer` ends (the index past its blank line), skipping the empty
// lines a client may send before a request line; empty while it is incomplete.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// `head` is everything up to and including the blank line.
std::variant<RequestHead, HeadError> parse_head(std::string_view head);

}  // namespace tazmer::api
