#pragma once
// The TLS client context for one pool connection attempt.

#include <asio/ssl/context.hpp>
#include <optional>

namespace tazmer::stratum {

inline constexpr const char* kPoolTlsCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Any TLS version from 1.0 up, the default trust locations, and no peer verification:
// pools commonly run self-signed certificates. Empty when OpenSSL cannot build it.
std::optional<asio::ssl::context> make_pool_tls_context();

}  // namespace tazmer::stratum
