#pragma once
// The read-only HTTP API: GET / (the dashboard), /api/v1/summary and /metrics. It serves
// from threads of its own, so a slow or hostile client never delays the mining tasks.
// httplib parses and routes each request; the sockets, and with them every limit on what
// a client may send or hold, stay here.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_options.hpp"
#include "api/miner_snapshot.hpp"

namespace tazmer::api {

class RequestHandler;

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
    // Closes the listening socket and every connection, and joins the threads.
    void stop();

  private:
    void accept_loop();
    void worker_loop();

    ApiServerConfig config_;
    SnapshotSource source_;
    std::unique_ptr<RequestHandler> handler_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // an eventfd that ends the accept loop's wait
    std::uint16_t port_ = 0;

    // Connections are accepted only when a worker is free to serve them; until then they
    // wait in the kernel's backlog, costing the miner nothing.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> accepted_;
    std::set<int> serving_;
    std::size_t idle_workers_ = 0;
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// The page's Content-Security-Policy: nothing but its own inline script and style (by
// their hashes) and requests back to the miner.
std::string dashboard_csp();

}  // namespace tazmer::api
