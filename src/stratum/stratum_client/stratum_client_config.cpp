#include "stratum/stratum_client/stratum_client_config.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tazmer::stratum {
namespace {

void override_from(const char* variable, std::chrono::milliseconds& value) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return;
    const std::string_view view(text);
    std::int64_t milliseconds = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), milliseconds);
    if (ec == std::errc{} && end == view.data() + view.size() && milliseconds > 0) {
        value = std::chrono::milliseconds(milliseconds);
    }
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
