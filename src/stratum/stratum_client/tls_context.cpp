#include "stratum/stratum_client/tls_context.hpp"

#include <openssl/ssl.h>

#include <exception>

namespace tazmer::stratum {

std::optional<asio::ssl::context> make_pool_tls_context() {
    try {
        asio::ssl::context context(asio::ssl::context::tls_client);
        SSL_CTX* native = context.native_handle();
        if (SSL_CTX_set_cipher_list(native, kPoolTlsCipherList) != 1) return std::nullopt;
        if (SSL_CTX_set_min_proto_version(native, TLS1_VERSION) != 1) return std::nullopt;
        if (SSL_CTX_set_max_proto_version(native, 0) != 1) return std::nullopt;
        // Missing system trust stores are not an error: nothing is verified anyway.
        asio::error_code ignored;
        context.set_default_verify_paths(ignored);
        context.set_verify_mode(asio::ssl::verify_none);
        return context;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tazmer::stratum
