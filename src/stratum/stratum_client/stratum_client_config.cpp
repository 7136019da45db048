#include "stratum/stratum_client/stratum_client_config.hpp"

#include "test_env/duration_override.hpp"

namespace tazmer::stratum {
namespace {

void override_from(const char* variable, std::chrono::milliseconds& value) {
    if (const auto set = test_duration_override(variable)) value = *set;
}

}  // namespace

ClientTimings ClientTimings::from_environment() {
    ClientTimings timings;
    override_from("TAZMER_TEST_CONNECT_TIMEOUT_MS", timings.connect);
    override_from("TAZMER_TEST_TLS_HANDSHAKE_TIMEOUT_MS", timings.tls_handshake);
    override_from("TAZMER_TEST_SUBSCRIPTION_TIMEOUT_MS", timings.subscription_reply);
    override_from("TAZMER_TEST_RETRY_DELAY_MS", timings.retry_base);
    override_from("TAZMER_TEST_RETRY_CAP_MS", timings.retry_cap);
    override_from("TAZMER_TEST_PRIMARY_PROBE_MS", timings.primary_probe_interval);
    override_from("TAZMER_TEST_WRITE_STALL_MS", timings.write_stall);
    return timings;
}

std::chrono::milliseconds work_timeout_from_environment(std::chrono::milliseconds configured) {
    override_from("TAZMER_TEST_WORK_TIMEOUT_MS", configured);
    return configured;
}

}  // namespace tazmer::stratum
