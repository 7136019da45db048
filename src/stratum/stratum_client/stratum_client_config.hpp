#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "stratum/stratum_client/pool_address.hpp"
#include "stratum/stratum_client/tls_context.hpp"

namespace tazmer::stratum {

// How long each step of a connection may take.
struct ConnectionTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};
    std::chrono::milliseconds subscription_reply{std::chrono::seconds(10)};

    // The defaults, or the milliseconds in TAZMER_TEST_CONNECT_TIMEOUT_MS,
    // TAZMER_TEST_TLS_HANDSHAKE_TIMEOUT_MS and TAZMER_TEST_SUBSCRIPTION_TIMEOUT_MS, which
    // only tests set so that they need not wait the real durations.
    static ConnectionTimeouts from_environment();
};

struct StratumClientConfig {
    // The primary pool as HOST:PORT (no prefix), as the log shows it.
    std::string pool;
    // Reward address, sent as "publicAddress".
    std::string address;
    // Sent as "name".
    std::string worker_name;
    // The primary pool uses TLS.
    bool tls = false;
    // The primary pool first, then the backups in order of preference. Every entry's
    // scheme is tcp or tls: the command line's default is already applied.
    std::vector<PoolAddress> pools;
    TlsVerification tls_verification;
    ConnectionTimeouts timeouts;
    // A connection with no line from the pool for this long is ended; zero turns it off.
    std::chrono::seconds work_timeout{600};
    // A line that cannot be written for this long means the pool stopped reading.
    std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(30)};
};

}  // namespace tazmer::stratum
