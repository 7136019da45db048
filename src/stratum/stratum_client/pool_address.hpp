#pragma once
// A pool as the user writes it on the command line: [tcp://|tls://]HOST:PORT, where HOST
// is a name, an IPv4 address or a bracketed IPv6 address.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tazmer::stratum {

struct PoolAddress {
    enum class Scheme { kUnspecified, kTcp, kTls };

    // Without the brackets of an IPv6 address.
    std::string host;
    std::uint16_t port = 0;
    // An IP address is never sent as the TLS server name and is checked against the
    // certificate's IP entries instead of its names.
    bool host_is_ip = false;
    // From the prefix; a pool without one follows --tls and its implications.
    Scheme scheme = Scheme::kUnspecified;

    // HOST:PORT as logged: no prefix, IPv6 in brackets.
    std::string display() const;
    bool uses_tls(bool tls_by_default) const {
        return scheme == Scheme::kUnspecified ? tls_by_default : scheme == Scheme::kTls;
    }

    bool operator==(const PoolAddress&) const = default;
};

struct PoolAddressError {
    std::string text;
};

std::variant<PoolAddress, PoolAddressError> parse_pool_address(std::string_view text);

}  // namespace tazmer::stratum
