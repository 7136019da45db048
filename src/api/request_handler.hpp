#pragma once
// What the API answers to a request whose head passed the parser: the Host check against
// DNS rebinding, the token, and the three pages.

#include <optional>
#include <string>

#include "api/api_options.hpp"
#include "api/http_head.hpp"
#include "api/http_response.hpp"
#include "api/miner_snapshot.hpp"

namespace tazmer::api {

class RequestHandler {
  public:
    // `token`: when set, /api/... and /metrics need "Authorization: Bearer TOKEN".
    RequestHandler(Endpoint endpoint, std::optional<std::string> token, SnapshotSource source);

    Response handle(const RequestHead& request) const;

  private:
    bool host_allowed(const std::optional<std::string>& host) const;

    Endpoint endpoint_;
    std::optional<std::string> token_;
    SnapshotSource source_;
    std::string csp_;
};

// The page's Content-Security-Policy: nothing but its own inline script and style (by
// their hashes) and requests back to the miner.
std::string dashboard_csp();

}  // namespace tazmer::api
