#pragma once
// A pool for local testing: hands out random work, checks every share with the reference
// BLAKE3, counts the verdicts, and misbehaves on request. Single-threaded: everything runs
// on the io_context it is given.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pool_options.hpp"
#include "pool_stats.hpp"
#include "share_check.hpp"

namespace tazmer::testpool {

class PoolConnection;

class TestPool {
  public:
    // Binds 127.0.0.1 at the option's port. Throws on a bad target or a busy port.
    TestPool(asio::io_context& io, PoolOptions options);
    ~TestPool();

    std::uint16_t port() const { return port_; }
    void start();
    // Stops accepting and closes every connection.
    void stop();
    const PoolStats& stats() const { return stats_; }

  private:
    friend class PoolConnection;
    template <class Stream>
    friend class Connection;

    struct Work {
        std::uint32_t mining_request_id;
        std::string header_hex;
    };

    void accept_next();
    void forget(PoolConnection* connection);
    Work new_work();
    void record_line(std::string_view line);
    // Judges one share against the work this connection was given.
    void judge_share(const std::map<std::uint32_t, std::vector<std::uint8_t>>& jobs,
                     const std::string& graffiti, std::uint32_t mining_request_id,
                     const std::string& randomness);

    asio::io_context& io_;
    const PoolOptions options_;
    Digest target_{};
    std::optional<asio::ssl::context> tls_context_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;

    std::set<std::shared_ptr<PoolConnection>> live_;
    std::vector<asio::ip::tcp::socket> stalled_;
    std::set<std::pair<std::uint32_t, std::uint64_t>> submitted_;
    std::mt19937_64 random_{std::random_device{}()};
    std::uint32_t next_request_id_ = 1;
    std::uint64_t next_client_id_ = 1;
    std::ofstream line_log_;
    PoolStats stats_;
};

}  // namespace tazmer::testpool
