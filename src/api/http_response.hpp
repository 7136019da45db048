#pragma once
// A response of the API as bytes on the wire: always a Content-Length, never chunked.

#include <string>
#include <utility>
#include <vector>

namespace tazmer::api {

struct Response {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond the common ones
};

// A short text/plain answer ("not found\n" and the like).
Response text_response(int status, std::string text);

// `head_only` for HEAD: the same head, no body. `close` announces that the connection
// ends after it; `keep_alive_1_0` answers an HTTP/1.0 client that asked to keep it.
std::string serialize(const Response& response, bool head_only, bool close, bool keep_alive_1_0);

}  // namespace tazmer::api
