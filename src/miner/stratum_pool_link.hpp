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
    std::uint64_t session() const override;
    asio::awaitable<void> start() override;
    asio::awaitable<void> stop() override;
    SubmitOutcome try_submit(std::uint64_t session, std::uint32_t mining_request_id,
                             std::string randomness) override;
    std::size_t queue_limit() const override;
    PoolStatus status() const override;

  private:
    std::shared_ptr<stratum::StratumClient> client_;
};

}  // namespace tazmer::miner
