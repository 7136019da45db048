// The TLS steps against a server the client has never seen: openssl s_server with
// certificates made here from throwaway CAs. It prints the client's extensions, so the
// test sees whether a server name arrived.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "client_test_support.hpp"
#include "stratum/stratum_client/pool_connector.hpp"
#include "support/process.hpp"

namespace tazmer::stratum::testing {
namespace {

namespace fs = std::filesystem;
using tazmer::testing::ChildProcess;
using tazmer::testing::run_process;
using ::testing::HasSubstr;
using ::testing::Not;

// An absolute path, because posix_spawn takes the program path as given and does not search PATH.
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Two CAs (one trusted by the test, one not), server certificates for "localhost" and for
// another name signed by the trusted CA, one signed by the other CA, and a self-signed one.
class Pki {
  public:
    // Makes every certificate once, in a directory named by the process id so that concurrent test
    // programs do not share files. Each openssl failure is latched in ok_ rather than thrown.
    Pki()
        : dir_(fs::temp_directory_path() /
               ("tls_verification_test_" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        make_ca("ca");
        make_ca("other_ca");
        make_leaf("localhost", "ca", "localhost");
        make_leaf("pool_example", "ca", "pool.example");
        make_leaf("foreign", "other_ca", "localhost");
        // Keeps CN=localhost but writes no subjectAltName, only the server-auth usage.
        make_leaf("common_name_only", "ca", "localhost", /*alt_name=*/false);
        // A self-signed certificate made like a CA, with no extension file, used by the pinning
        // test.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key("self_signed"), "-out", cert("self_signed"), "-subj",
                 "/CN=localhost", "-days", "2"});
    }
    // Removes every generated key, request and certificate along with the directory.
    ~Pki() { fs::remove_all(dir_); }

    std::string cert(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
    std::string key(const std::string& name) const { return (dir_ / (name + ".key")).string(); }
    // As `openssl x509 -fingerprint -sha256` prints it: pairs of digits joined by colons.
    std::string fingerprint(const std::string& name) const {
        const auto text = openssl({"x509", "-in", cert(name), "-noout", "-fingerprint", "-sha256"});
        // The text after '=' holds 32 bytes as two hex digits each, joined by 31 colons: 64 + 31 =
        // 95 characters, which leaves out the trailing newline.
        return text.substr(text.find('=') + 1, 95);
    }
    bool ok() const { return ok_; }

  private:
    // Const so that fingerprint() can call it. A failure is reported to gtest and latched in the
    // mutable ok_, and the possibly empty output is still returned.
    std::string openssl(const std::vector<std::string>& args) const {
        const auto result = run_process(kOpenssl, args);
        if (result.exit_status != 0) {
            ADD_FAILURE() << "openssl failed: " << result.err;
            ok_ = false;
        }
        return result.out;
    }
    void make_ca(const std::string& name) {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key(name), "-out", cert(name), "-subj",
                 "/CN=Throwaway " + name, "-days", "2"});
    }
    void make_leaf(const std::string& name, const std::string& ca, const std::string& host,
                   bool alt_name = true) {
        const auto csr = (dir_ / (name + ".csr")).string();
        const auto extensions = (dir_ / (name + ".ext")).string();
        // The extension file must be written and closed before openssl reads it through -extfile.
        std::ofstream file(extensions);
        if (alt_name) file << "subjectAltName=DNS:" << host << "\n";
        file << "extendedKeyUsage=serverAuth\n";
        file.close();
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key(name), "-out", csr, "-subj", "/CN=" + host});
        // Each leaf gets its own serial from the shared counter: 2 for the first leaf made, then
        // counting up.
        openssl({"x509", "-req", "-in", csr, "-CA", cert(ca), "-CAkey", key(ca), "-set_serial",
                 std::to_string(++serial_), "-out", cert(name), "-days", "2", "-extfile",
                 extensions});
    }

    fs::path dir_;
    int serial_ = 1;
    mutable bool ok_ = true;
};

// s_server in its "-rev" mode answers every connection without reading its own input,
// one connection after another, and prints each client's extensions.
class TlsServer {
  public:
    // exec makes the shell become openssl, so the ChildProcess pid, which its destructor kills, is
    // s_server itself. 1>&2 merges its output into stderr, the only stream wait_for_stderr reads.
    // Port 0 lets the system pick a free port, which s_server prints in its ACCEPT line.
    TlsServer(const Pki& pki, const std::string& name)
        : process_("/bin/sh", {"-c", "exec " + std::string(kOpenssl) +
                                         " s_server -rev -tlsextdebug -accept 127.0.0.1:0 -cert '" +
                                         pki.cert(name) + "' -key '" + pki.key(name) + "' 1>&2"}) {
        // Waiting for the newline after the banner ensures the whole port number has arrived. On a
        // timeout port_ stays empty and ready() is false.
        if (!process_.wait_for_stderr("ACCEPT 127.0.0.1:", 5s) ||
            !process_.wait_for_stderr("\n", 1s)) {
            return;
        }
        const auto& banner = process_.err();
        const auto at = banner.find("ACCEPT 127.0.0.1:") + std::string("ACCEPT 127.0.0.1:").size();
        port_ = banner.substr(at, banner.find('\n', at) - at);
    }
    bool ready() const { return !port_.empty(); }
    // The port is fixed and the host is chosen per call, so one server can be reached by name or
    // by IP address.
    std::string at(const std::string& host) const { return host + ":" + port_; }
    ChildProcess& process() { return process_; }

  private:
    ChildProcess process_;
    std::string port_;
};

// Runs one connection attempt on its own io_context and returns either the first error's text or
// "accepted", so the cases compare plain strings.
std::string handshake(const std::string& pool, const PeerCheck& check,
                      const std::string& ca_file = "") {
    asio::io_context io;
    auto attempt = [](std::string pool, PeerCheck check,
                      std::string ca_file) -> asio::awaitable<std::string> {
        const auto address = std::get<PoolAddress>(parse_pool_address(pool));
        auto connected = co_await connect_to_pool(address, 5s);
        if (auto* error = std::get_if<ConnectError>(&connected)) co_return error->text;
        // An empty ca_file, as the cases below show, leaves only the system's store.
        auto created = create_pool_tls_context(ca_file);
        if (auto* error = std::get_if<std::string>(&created)) co_return *error;
        auto& context = std::get<asio::ssl::context>(created);
        TlsSocketStream stream(std::get<asio::ip::tcp::socket>(std::move(connected)), context);
        // An empty optional means the handshake succeeded; otherwise it carries the failure.
        auto failed = co_await tls_handshake(stream, address, check, 5s);
        co_return failed ? failed->text : "accepted";
    };
    auto future = asio::co_spawn(io, attempt(pool, check, ca_file), asio::use_future);
    // run() returns once the coroutine has finished; future.get() then rethrows any exception it
    // raised.
    io.run();
    return future.get();
}

class TlsVerificationTest : public ::testing::Test {
  protected:
    // The PKI is built once for the whole suite, since each certificate costs several openssl
    // runs.
    static void SetUpTestSuite() { pki_ = new Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // Each test stops at once if any openssl step failed, rather than failing later on a missing
    // file.
    void SetUp() override { ASSERT_TRUE(pki_->ok()); }

    static Pki* pki_;
};

Pki* TlsVerificationTest::pki_ = nullptr;

TEST_F(TlsVerificationTest, ServerNameIsSentForAHostNameOnly) {
    TlsServer server(*pki_, "localhost");
    ASSERT_TRUE(server.ready()) << server.process().err();

    // Connects by IP address, with verification off.
    EXPECT_EQ(handshake(server.at("127.0.0.1"), PeerCheck{}), "accepted");
    // Waiting for the established connection ensures the server's dump for it has been read before
    // the absence of a server name is checked.
    ASSERT_TRUE(server.process().wait_for_stderr("CONNECTION ESTABLISHED", 5s));
    EXPECT_THAT(server.process().err(), Not(HasSubstr("\"server name\"")));

    // The same server, reached by host name, must now receive the extension.
    EXPECT_EQ(handshake(server.at("localhost"), PeerCheck{}), "accepted");
    ASSERT_TRUE(server.process().wait_for_stderr("TLS client extension \"server name\"", 5s));
    // The extension's dump shows the name in its text column.
    EXPECT_TRUE(server.process().wait_for_stderr(".localhost", 5s)) << server.process().err();
}

TEST_F(TlsVerificationTest, ChainAndHostNameAreCheckedAgainstTheGivenCa) {
    TlsServer localhost(*pki_, "localhost");
    TlsServer other_name(*pki_, "pool_example");
    TlsServer unknown_ca(*pki_, "foreign");
    TlsServer common_name_only(*pki_, "common_name_only");
    ASSERT_TRUE(localhost.ready() && other_name.ready() && unknown_ca.ready() &&
                common_name_only.ready());
    // Checks the chain and the host name, with no pin.
    const PeerCheck verify{true, std::nullopt};
    const std::string ca = pki_->cert("ca");

    // Each server is tried against the trusted CA, and one is also tried with only the system
    // store. Each case's reason text is compared whole.
    const struct {
        std::string pool;
        std::string ca_file;
        std::string outcome;
    } cases[] = {
        {localhost.at("localhost"), ca, "accepted"},
        {other_name.at("localhost"), ca, "certificate rejected: hostname mismatch"},
        // CN=localhost with no subjectAltName: the common name is never taken for a host name.
        {common_name_only.at("localhost"), ca, "certificate rejected: hostname mismatch"},
        // An IP address is matched against the certificate's IP entries, and it has none.
        {localhost.at("127.0.0.1"), ca, "certificate rejected: IP address mismatch"},
        {unknown_ca.at("localhost"), ca,
         "certificate rejected: unable to get local issuer certificate"},
        // The system's store alone knows none of the throwaway CAs.
        {localhost.at("localhost"), "",
         "certificate rejected: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its address and CA file.
        SCOPED_TRACE(c.pool + " with CA file \"" + c.ca_file + "\"");
        EXPECT_EQ(handshake(c.pool, verify, c.ca_file), c.outcome);
    }
    // Without verification any of them is accepted.
    EXPECT_EQ(handshake(unknown_ca.at("127.0.0.1"), PeerCheck{}), "accepted");
}

TEST_F(TlsVerificationTest, APinAcceptsItsCertificateOnly) {
    TlsServer self_signed(*pki_, "self_signed");
    TlsServer ca_signed(*pki_, "localhost");
    ASSERT_TRUE(self_signed.ready() && ca_signed.ready());
    // Builds a pin-only check, with verification off, from the fingerprint openssl prints for the
    // named certificate. A parse failure is recorded, and the test goes on with an empty pin.
    const auto pin_of = [](const std::string& name) {
        const auto pin = parse_certificate_fingerprint(pki_->fingerprint(name));
        EXPECT_TRUE(pin) << pki_->fingerprint(name);
        return PeerCheck{false, pin};
    };

    // With no chain check the pin alone decides, so the self-signed certificate passes under
    // either a host name or an IP address.
    EXPECT_EQ(handshake(self_signed.at("localhost"), pin_of("self_signed")), "accepted");
    EXPECT_EQ(handshake(self_signed.at("127.0.0.1"), pin_of("self_signed")), "accepted");
    // A certificate that a CA vouches for is still not the pinned one.
    EXPECT_EQ(handshake(ca_signed.at("localhost"), pin_of("self_signed")),
              "certificate rejected: SHA-256 fingerprint " + pki_->fingerprint("localhost") +
                  " is not the pinned one");
    // The rejection text quotes the fingerprint of the certificate actually presented, in the
    // format openssl prints.
    EXPECT_EQ(handshake(self_signed.at("localhost"), pin_of("localhost")),
              "certificate rejected: SHA-256 fingerprint " + pki_->fingerprint("self_signed") +
                  " is not the pinned one");
}

// The client applies the command line's checks: to every TLS pool the chain check, to the
// primary alone the pin.
TEST_F(TlsVerificationTest, TheClientChecksItsPoolsAsConfigured) {
    TlsServer localhost(*pki_, "localhost");
    TlsServer other_name(*pki_, "pool_example");
    ASSERT_TRUE(localhost.ready() && other_name.ready());
    // Checks the chain against the throwaway CA.
    TlsVerification verify_with_ca;
    verify_with_ca.verify = true;
    verify_with_ca.ca_file = pki_->cert("ca");
    TlsVerification pin_other;
    // Pins the pool_example certificate and leaves verification off.
    pin_other.fingerprint = parse_certificate_fingerprint(pki_->fingerprint("pool_example"));

    // Each case runs a whole client against one TLS pool; rejected holds the expected start of the
    // failure reason.
    const struct {
        std::string name;
        std::string pool;
        TlsVerification verification;
        std::string rejected;  // the start of the reason; empty: the connection succeeds
    } cases[] = {
        {"right chain", localhost.at("localhost"), verify_with_ca, ""},
        {"wrong host name", other_name.at("localhost"), verify_with_ca, "hostname mismatch"},
        {"pinned primary", other_name.at("localhost"), pin_other, ""},
        {"another certificate than the pinned one", localhost.at("localhost"), pin_other,
         "SHA-256 fingerprint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the shared capture keeps a previous case's lines from satisfying this case's
        // wait.
        LogCapture::instance().clear();
        // The configuration points the client at the case's pool over TLS, with the case's checks
        // set on it.
        auto config = config_for(c.pool, PoolAddress::Scheme::kTls);
        config.tls_verification = c.verification;
        ClientHarness harness(config);
        harness.run(harness.client().start());
        // The client logs either its success or the rejection reason, in the format built here.
        EXPECT_TRUE(LogCapture::instance().wait_for(
            c.rejected.empty() ? "Connect pool success(" + c.pool + ")"
                               : "Connection to pool(" + c.pool +
                                     ") failed: certificate rejected: " + c.rejected));
        // Stopping, then waiting until the client reports it is no longer running, lets the next
        // case start its own client cleanly.
        harness.run(harness.client().stop());
        EXPECT_TRUE(eventually([&] { return !harness.client().running(); }, 10s));
    }
}

}  // namespace
}  // namespace tazmer::stratum::testing
