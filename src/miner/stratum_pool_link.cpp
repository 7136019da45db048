#include "miner/stratum_pool_link.hpp"

namespace tazmer::miner {

bool StratumPoolLink::connected() const {
    return client_->connected();
}

asio::awaitable<void> StratumPoolLink::start() {
    return client_->start();
}

asio::awaitable<void> StratumPoolLink::stop() {
    return client_->stop();
}

asio::awaitable<void> StratumPoolLink::submit(std::uint32_t mining_request_id,
                                              std::string randomness) {
    return client_->submit(mining_request_id, std::move(randomness));
}

}  // namespace tazmer::miner
