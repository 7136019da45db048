#pragma once
// The read-only HTTP API: GET / (the dashboard), /api/v1/summary and /metrics. It serves
// from a thread of its own, so a slow or hostile client never delays the mining tasks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/api_options.hpp"
#include "api/http_head.hpp"
#include "api/miner_snapshot.hpp"

namespace tazmer::api {

inline constexpr std::size_t kMaxConnections = 8;
inline constexpr std::size_t kRequestsPerConnection = 100;

struct ApiTimeouts {
    // How long an open connection may wait for the first byte of its next request.
    std::chrono::milliseconds idle{5'000};
    // From a request's first byte until its response is sent: a client that trickles
    // its head, or reads its answer slowly, holds a slot for no longer than this.
    std::chrono::milliseconds request{10'000};
};

struct ApiServerConfig {
    Endpoint endpoint;
    // When set, /api/v1/... and /metrics need "Authorization: Bearer TOKEN".
    std::optional<std::string> token;
    ApiTimeouts timeouts{};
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
    // Closes the listening socket and every connection, and joins the thread.
    void stop();

  private:
    struct Impl;
    ApiServerConfig config_;
    SnapshotSource source_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace tazmer::api
