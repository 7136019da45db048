#pragma once
// What the Miner needs of the pool client, so the mining task can be exercised without
// a pool.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace tazmer::miner {

class PoolLink {
  public:
    virtual ~PoolLink() = default;
    // The pool accepted the subscription of the current connection.
    virtual bool connected() const = 0;
    virtual asio::awaitable<void> start() = 0;
    virtual asio::awaitable<void> stop() = 0;
    virtual asio::awaitable<void> submit(std::uint32_t mining_request_id,
                                         std::string randomness) = 0;
};

}  // namespace tazmer::miner
