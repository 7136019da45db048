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

std::uint64_t StratumPoolLink::session() const {
    return client_->session();
}

SubmitOutcome StratumPoolLink::try_submit(std::uint64_t session, std::uint32_t mining_request_id,
                                          std::string randomness) {
    using Client = stratum::StratumClient;
    switch (client_->try_submit(session, mining_request_id, std::move(randomness))) {
        case Client::TrySubmit::kQueued:
            return SubmitOutcome::kQueued;
        case Client::TrySubmit::kEarlierConnection:
            break;
    }
    return SubmitOutcome::kEarlierConnection;
}

PoolStatus StratumPoolLink::status() const {
    const auto& pool = client_->pool_address(client_->current_pool());
    const auto counters = client_->counters();
    return PoolStatus{pool.display(),          client_->connected(),   pool.uses_tls(false),
                      counters.reconnects,     counters.pool_switches, client_->last_line_unix(),
                      counters.submits_dropped};
}

std::size_t StratumPoolLink::queue_limit() const {
    return stratum::StratumClient::submit_queue_limit();
}

}  // namespace tazmer::miner
