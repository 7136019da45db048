#pragma once

#include <chrono>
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
    // A line that cannot be written for this long means the pool stopped reading.
    std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(30)};
};

}  // namespace tazmer::stratum
