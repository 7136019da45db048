#pragma once
// A throw-away key and certificate for the test pool's TLS listener, made at start-up so
// no key material ever lives in the tree.

#include <string>

namespace tazmer::testpool {

struct PemCredentials {
    std::string certificate;
    std::string private_key;
};

// A P-256 key and a self-signed certificate for "localhost", valid for 30 days.
// Throws std::runtime_error when OpenSSL fails.
PemCredentials make_self_signed_certificate();

}  // namespace tazmer::testpool
