#pragma once
// The read-only HTTP API: GET / (the dashboard), /api/v1/summary and /metrics. It serves
// from threads of its own, so a slow or hostile client never delays the mining tasks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/api_options.hpp"
#include "api/miner_snapshot.hpp"

namespace httplib {
class Server;
}

namespace tazmer::api {

inline constexpr std::size_t kMaxConnections = 8;
inline constexpr std::size_t kMaxHeadBytes = 8 * 1024;
inline constexpr int kIdleTimeoutSeconds = 5;

struct ApiServerConfig {
    Endpoint endpoint;
    // When set, /api/v1/... and /metrics need "Authorization: Bearer TOKEN".
    std::optional<std::string> token;
};

class ApiServer {
  public:
    ApiServer(ApiServerConfig config, SnapshotSource source);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds and starts serving; throws std::runtime_error when the address cannot be
    // bound (a busy port, an address of no interface).
    void start();
    // The bound port (the system's choice when the endpoint asked for 0).
    std::uint16_t port() const { return port_; }
    // Closes the listening socket and waits for the threads serving requests.
    void stop();

  private:
    ApiServerConfig config_;
    SnapshotSource source_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// The page's Content-Security-Policy: nothing but its own inline script and style (by
// their hashes) and requests back to the miner.
std::string dashboard_csp();

}  // namespace tazmer::api
