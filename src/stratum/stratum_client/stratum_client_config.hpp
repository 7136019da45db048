#pragma once

#include <string>

namespace tazmer::stratum {

struct StratumClientConfig {
    // "host:port", "a.b.c.d:port" or "[v6]:port", exactly as the user wrote it.
    std::string pool;
    // Reward address, sent as "publicAddress".
    std::string address;
    // Sent as "name".
    std::string worker_name;
    bool tls = false;
};

}  // namespace tazmer::stratum
