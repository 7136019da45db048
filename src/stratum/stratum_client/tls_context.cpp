#include "stratum/stratum_client/tls_context.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tazmer::stratum {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

std::optional<CertificateFingerprint> fingerprint_of(X509* certificate) {
    CertificateFingerprint fingerprint{};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), fingerprint.data(), &length) != 1 ||
        length != fingerprint.size()) {
        return std::nullopt;
    }
    return fingerprint;
}

// The server name and the names checked against the certificate carry no final dot.
std::string without_final_dot(const std::string& host) {
    if (host.size() > 1 && host.back() == '.') return host.substr(0, host.size() - 1);
    return host;
}

}  // namespace

std::optional<CertificateFingerprint> parse_certificate_fingerprint(std::string_view text) {
    const bool with_colons = text.size() == 32 * 3 - 1;
    if (text.size() != 64 && !with_colons) return std::nullopt;
    CertificateFingerprint fingerprint{};
    for (std::size_t byte = 0; byte < fingerprint.size(); ++byte) {
        const std::size_t at = with_colons ? byte * 3 : byte * 2;
        if (with_colons && byte > 0 && text[at - 1] != ':') return std::nullopt;
        const int high = hex_value(text[at]);
        const int low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        fingerprint[byte] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return fingerprint;
}

std::string format_certificate_fingerprint(const CertificateFingerprint& fingerprint) {
    std::string out;
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        if (i > 0) out += ':';
        out += fmt::format("{:02X}", fingerprint[i]);
    }
    return out;
}

std::optional<std::string> ca_file_problem(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return fmt::format("cannot read \"{}\": it is a directory", path);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return fmt::format("cannot read \"{}\": {}", path, std::strerror(errno));
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return fmt::format("cannot read \"{}\"", path);
    const std::string pem = contents.str();

    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return fmt::format("cannot read \"{}\": {}", path, openssl_error_text());
    int certificates = 0;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(certificate);
        ++certificates;
    }
    BIO_free(bio);
    // The loop ends on a "no start line" error that must not linger in this thread's queue.
    ERR_clear_error();
    if (certificates == 0) return fmt::format("\"{}\" holds no PEM certificate", path);
    return std::nullopt;
}

PeerCheck peer_check_for(const TlsVerification& verification, bool primary) {
    PeerCheck check;
    if (primary && verification.fingerprint) {
        check.pin = verification.fingerprint;
    } else {
        check.verify_chain = verification.verify;
    }
    return check;
}

std::variant<asio::ssl::context, std::string> create_pool_tls_context(const std::string& ca_file) {
    try {
        asio::ssl::context context(asio::ssl::context::tls_client);
        SSL_CTX* native = context.native_handle();
        if (SSL_CTX_set_cipher_list(native, kPoolTlsCipherList) != 1 ||
            SSL_CTX_set_min_proto_version(native, TLS1_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(native, 0) != 1) {
            return "TLS set-up failed: " + openssl_error_text();
        }
        // A missing system store is no error here: only a chain check would need it, and
        // that check then fails with a reason that names the certificate.
        asio::error_code ignored;
        context.set_default_verify_paths(ignored);
        if (!ca_file.empty() &&
            SSL_CTX_load_verify_locations(native, ca_file.c_str(), nullptr) != 1) {
            return fmt::format("cannot load the CA file \"{}\": {}", ca_file, openssl_error_text());
        }
        context.set_verify_mode(asio::ssl::verify_none);
        return context;
    } catch (const std::exception& e) {
        return fmt::format("TLS set-up failed: {}", e.what());
    }
}

std::variant<std::shared_ptr<CertificateRejection>, std::string> prepare_tls_stream(
    TlsSocketStream& stream, const PoolAddress& pool, const PeerCheck& check) {
    SSL* ssl = stream.native_handle();
    const std::string host = without_final_dot(pool.host);
    // TLS proxies pick the pool's certificate and backend by this name; the standard
    // forbids sending an IP address in it.
    if (!pool.host_is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        return "cannot set the TLS server name: " + openssl_error_text();
    }
    auto rejection = std::make_shared<CertificateRejection>();
    if (!check.verify_chain) {
        // Any certificate passes the handshake; a pin is compared once it is done.
        stream.set_verify_mode(asio::ssl::verify_none);
        return rejection;
    }

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int set = 0;
    if (pool.host_is_ip) {
        // A scoped IPv6 address ("fe80::1%eth0") carries its scope only for routing.
        set = X509_VERIFY_PARAM_set1_ip_asc(param, host.substr(0, host.find('%')).c_str());
    } else {
        // A name is matched against the subjectAltName entries alone: a certificate that
        // names its host only in the common name is refused, as current clients do.
        X509_VERIFY_PARAM_set_hostflags(
            param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        set = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    if (set != 1) return "cannot set the certificate's expected host: " + openssl_error_text();

    stream.set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL reports only "certificate verify failed" from the handshake; the first
    // complaint seen here says why.
    stream.set_verify_callback([rejection](bool preverified, asio::ssl::verify_context& context) {
        if (!preverified && rejection->reason.empty()) {
            X509_STORE_CTX* store = context.native_handle();
            rejection->reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        }
        return preverified;
    });
    return rejection;
}

std::optional<std::string> pinned_certificate_problem(TlsSocketStream& stream,
                                                      const CertificateFingerprint& pin) {
    X509* certificate = SSL_get1_peer_certificate(stream.native_handle());
    if (certificate == nullptr) return "the server sent no certificate";
    const auto fingerprint = fingerprint_of(certificate);
    X509_free(certificate);
    if (!fingerprint) return "its fingerprint cannot be computed";
    if (*fingerprint == pin) return std::nullopt;
    return fmt::format("SHA-256 fingerprint {} is not the pinned one",
                       format_certificate_fingerprint(*fingerprint));
}

}  // namespace tazmer::stratum
