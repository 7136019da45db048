#pragma once
// The operations of the mining coordinator that the pool client calls as pool
// messages arrive. The client depends on this and nothing else of the Miner.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace tazmer::stratum {

class MinerHandle {
  public:
    virtual ~MinerHandle() = default;
    // The subscription reply's graffiti, as bytes (the pool promises at most 32).
    virtual asio::awaitable<void> set_graffiti(std::vector<std::uint8_t> graffiti) = 0;
    // A target message's text (64 hexadecimal digits when the pool behaves).
    virtual asio::awaitable<void> set_target(std::string target) = 0;
    // A notify message's header text (hexadecimal) and its request id.
    virtual asio::awaitable<void> new_work(std::string header, std::uint32_t mining_request_id) = 0;
    // A wait-for-work message, or the connection closed by the exit request.
    virtual asio::awaitable<void> wait_for_work() = 0;
    // A subscribed connection has ended: its work and graffiti are no longer valid.
    virtual asio::awaitable<void> connection_ended() = 0;
};

}  // namespace tazmer::stratum
