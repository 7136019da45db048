#pragma once

#include <memory>

#include "miner/pool_link.hpp"
#include "stratum/stratum_client/stratum_client.hpp"

namespace tazmer::miner {

class StratumPoolLink final : public PoolLink {
  public:
    explicit StratumPoolLink(std::shared_ptr<stratum::StratumClient> client)
        : client_(std::move(client)) {}

    bool connected() const override;
    asio::awaitable<void> start() override;
    asio::awaitable<void> stop() override;
    asio::awaitable<void> submit(std::uint32_t mining_request_id, std::string randomness) override;

  private:
    std::shared_ptr<stratum::StratumClient> client_;
};

}  // namespace tazmer::miner
