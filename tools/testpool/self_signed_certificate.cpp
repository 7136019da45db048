/*
 * Makes a fresh EC P-256 key and a self-signed X.509 certificate in memory, then returns both as
 * PEM text. Each OpenSSL object is held by a unique_ptr whose deleter calls the matching free
 * function, so a check that throws at any step releases what was made so far. The certificate is
 * filled in and signed with its own key before anything is written out. The key is written without
 * encryption.
 */
#include "self_signed_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tazmer::testpool {
namespace {

template <auto Free>
struct OpenSslDeleter {
    template <class T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what + " failed");
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string drain(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

PemCredentials make_self_signed_certificate() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");

    CertificatePtr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // X.509 versions count from zero, so 2 here means version 3.
    check(X509_set_version(cert, 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1, "serial number");
    // The start of validity is set an hour back, so a client whose clock runs slightly behind
    // still accepts the certificate.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr, "notAfter");
    check(X509_set_pubkey(cert, key.get()) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                     0) == 1,
          "subject name");
    // Using the subject as issuer is what makes the certificate self-signed.
    check(X509_set_issuer_name(cert, name) == 1, "issuer name");
    check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "X509_sign");

    PemCredentials credentials;
    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    check(cert_bio && PEM_write_bio_X509(cert_bio.get(), cert) == 1, "certificate PEM");
    credentials.certificate = drain(cert_bio.get());
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    check(key_bio && PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0,
                                              nullptr, nullptr) == 1,
          "key PEM");
    credentials.private_key = drain(key_bio.get());
    return credentials;
}

}  // namespace tazmer::testpool
