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

ConnectionTimeouts ConnectionTimeouts::from_environment() {
    ConnectionTimeouts timeouts;
    override_from("TAZMER_TEST_CONNECT_TIMEOUT_MS", timeouts.connect);
    override_from("TAZMER_TEST_TLS_HANDSHAKE_TIMEOUT_MS", timeouts.tls_handshake);
    override_from("TAZMER_TEST_SUBSCRIPTION_TIMEOUT_MS", timeouts.subscription_reply);
    return timeouts;
}

}  // namespace tazmer::stratum
