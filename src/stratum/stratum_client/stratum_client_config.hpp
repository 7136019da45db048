#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "stratum/stratum_client/failover_policy.hpp"
#include "stratum/stratum_client/pool_address.hpp"
#include "stratum/stratum_client/tls_context.hpp"

namespace tazmer::stratum {

// How long each step of a connection may take, and the other durations of the client.
struct ClientTimings {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};
    std::chrono::milliseconds subscription_reply{std::chrono::seconds(10)};
    // The pause after a failed attempt or a lost connection: nominally `retry_base`,
    // doubled after each further failure up to `retry_cap`, each drawn between half and
    // all of that (see RetrySchedule).
    std::chrono::milliseconds retry_base{std::chrono::seconds(2)};
    std::chrono::milliseconds retry_cap{std::chrono::seconds(60)};
    // While on a backup, how often the primary is tried beside the live connection.
    std::chrono::milliseconds primary_probe_interval{std::chrono::minutes(5)};
    // A subscribed connection that ends sooner than this counts as a failed attempt; one
    // that lasts this long starts the retry waits afresh.
    std::chrono::milliseconds short_connection{std::chrono::seconds(60)};
    // A line that cannot be written for this long means the pool stopped reading.
    std::chrono::milliseconds write_stall{std::chrono::seconds(30)};

    // The durations the failover policy works with.
    FailoverSettings failover() const {
        return FailoverSettings{{retry_base, retry_cap}, short_connection, primary_probe_interval};
    }

    // The defaults, with the milliseconds of TAZMER_TEST_CONNECT_TIMEOUT_MS,
    // TAZMER_TEST_TLS_HANDSHAKE_TIMEOUT_MS, TAZMER_TEST_SUBSCRIPTION_TIMEOUT_MS,
    // TAZMER_TEST_RETRY_DELAY_MS (the retry base), TAZMER_TEST_RETRY_CAP_MS,
    // TAZMER_TEST_PRIMARY_PROBE_MS and TAZMER_TEST_WRITE_STALL_MS where set: only tests set them,
    // so that they need not wait the real durations.
    static ClientTimings from_environment();
};

// `configured`, or the milliseconds of TAZMER_TEST_WORK_TIMEOUT_MS where set (tests only:
// the command line allows no less than 10 s).
std::chrono::milliseconds work_timeout_from_environment(std::chrono::milliseconds configured);

struct StratumClientConfig {
    // The primary pool first, then the backups in order of preference. Every entry's
    // scheme is tcp or tls: the command line's default is already applied.
    std::vector<PoolAddress> pools;
    // Reward address, sent as "publicAddress".
    std::string address;
    // Sent as "name".
    std::string worker_name;
    TlsVerification tls_verification;
    ClientTimings timings;
    // A connection with no line from the pool for this long is ended; zero turns it off.
    std::chrono::milliseconds work_timeout{std::chrono::seconds(600)};
};

}  // namespace tazmer::stratum
