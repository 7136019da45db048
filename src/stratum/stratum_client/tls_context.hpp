#pragma once
// TLS for pool connections: the client context, the server name, and the opt-in checks
// of the server's certificate (chain and host name, or a pinned fingerprint).

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stratum/stratum_client/pool_address.hpp"

namespace tazmer::stratum {

inline constexpr const char* kPoolTlsCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// SHA-256 of a certificate's DER encoding.
using CertificateFingerprint = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits, either plain or as 32 pairs joined by colons (the form that
// `openssl x509 -fingerprint -sha256` prints), in either case.
std::optional<CertificateFingerprint> parse_certificate_fingerprint(std::string_view text);
// "AB:CD:...", as `openssl x509 -fingerprint -sha256` prints it.
std::string format_certificate_fingerprint(const CertificateFingerprint& fingerprint);

// Why `path` cannot serve as a file of trusted CAs (unreadable, or no PEM certificate in
// it); empty when it can.
std::optional<std::string> ca_file_problem(const std::string& path);

// The command line's verification settings, the same for every TLS pool.
struct TlsVerification {
    // Check the chain against the system's CA store and `ca_file`, and the host name.
    bool verify = false;
    // Extra trusted CAs in PEM; empty for none.
    std::string ca_file;
    // Pins the primary pool's certificate.
    std::optional<CertificateFingerprint> fingerprint;

    bool checks_anything() const { return verify || fingerprint.has_value(); }
};

// What one connection checks about the server's certificate.
struct PeerCheck {
    bool verify_chain = false;
    // When set, the pin alone decides: a self-signed certificate is accepted if it is the
    // pinned one, and a CA-signed one is refused if it is not.
    std::optional<CertificateFingerprint> pin;
};

// The check for the primary pool (the only one a fingerprint pins) or for a backup.
PeerCheck peer_check_for(const TlsVerification& verification, bool primary);

// The client context for one attempt: TLS 1.0 and up, the system's trust locations plus
// `ca_file`. Fails with a text when OpenSSL cannot build it or load the file.
std::variant<asio::ssl::context, std::string> create_pool_tls_context(const std::string& ca_file);

using TlsSocketStream = asio::ssl::stream<asio::ip::tcp::socket>;

// What a stream's certificate checks found wrong; read after the handshake.
struct CertificateRejection {
    std::string reason;
};

// Before the handshake: sends `pool`'s host as the server name when it is a name (never
// an IP address) and arms the chain and host-name check. Fails with a text only on a
// local OpenSSL failure.
std::variant<std::shared_ptr<CertificateRejection>, std::string> prepare_tls_stream(
    TlsSocketStream& stream, const PoolAddress& pool, const PeerCheck& check);

// After the handshake: why the server's certificate is not the pinned one, if it is not.
std::optional<std::string> pinned_certificate_problem(TlsSocketStream& stream,
                                                      const CertificateFingerprint& pin);

}  // namespace tazmer::stratum
