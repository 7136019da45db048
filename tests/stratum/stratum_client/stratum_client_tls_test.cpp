// The client's TLS side against a TLS server it has never seen: openssl s_server with a
// fresh self-signed certificate, its standard input fed through a FIFO so the test can
// answer at the right moment, and everything it prints on standard error.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "client_test_support.hpp"
#include "support/process.hpp"

namespace tazmer::stratum::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A scratch directory named after the process id, so runs in separate processes do not share it;
// removing it recursively on destruction also deletes the key, certificate and FIFO made inside.
class TemporaryDirectory {
  public:
    TemporaryDirectory()
        : path_(std::filesystem::temp_directory_path() /
                ("stratum_client_tls_test_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The writing end of a FIFO, opened once the reader (s_server) has opened its end.
class FifoWriter {
  public:
    // Opening a FIFO write-only with O_NONBLOCK fails until some process holds the read end, so
    // this retries up to 250 times 20 ms apart, about 5 s, then clears O_NONBLOCK so later writes
    // block instead of failing early; if every try fails, fd_ stays -1 and is_open() reports
    // false.
    explicit FifoWriter(const std::filesystem::path& fifo) {
        for (int attempt = 0; attempt < 250 && fd_ < 0; ++attempt) {
            fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) std::this_thread::sleep_for(20ms);
        }
        if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    ~FifoWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Loops over partial writes, advancing past what was written; a zero or negative count returns
    // false with the remainder unsent.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
            if (count <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }

  private:
    int fd_ = -1;
};

TEST(StratumClientTlsTest, TalksToOpensslServerWithoutServerName) {
    TemporaryDirectory dir;
    const auto key = dir.path() / "key.pem";
    const auto cert = dir.path() / "cert.pem";
    const auto made = tazmer::testing::run_process(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
                             "-out", cert.string(), "-subj", "/CN=pool.example", "-days", "2"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const auto fifo = dir.path() / "stdin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // exec replaces the shell with s_server so the child is the server itself; port 0 lets the OS
    // pick one, stdout joins stderr so all output lands in server.err(), and -tlsextdebug prints
    // the client's TLS extensions checked further down.
    tazmer::testing::ChildProcess server(
        "/bin/sh",
        {"-c", "exec openssl s_server -accept 127.0.0.1:0 -tlsextdebug -cert '" + cert.string() +
                   "' -key '" + key.string() + "' <'" + fifo.string() + "' 1>&2"});
    // The constructor only succeeds once s_server's shell has opened the FIFO for reading, so it
    // must come after the server process is launched; without a reader, stdin never opens and
    // s_server does not start listening.
    FifoWriter server_input(fifo);
    ASSERT_TRUE(server_input.is_open());
    ASSERT_TRUE(server.wait_for_stderr("ACCEPT 127.0.0.1:", 5s)) << server.err();
    ASSERT_TRUE(server.wait_for_stderr("\n", 1s));
    const std::string& banner = server.err();
    const auto at = banner.find("ACCEPT 127.0.0.1:") + std::string("ACCEPT ").size();
    const std::string pool = banner.substr(at, banner.find('\n', at) - at);

    auto miner = std::make_shared<RecordingMiner>();
    auto config = config_for(pool, PoolAddress::Scheme::kTls);
    ClientHarness harness(config);
    StratumClient& client = harness.client();
    harness.run(client.set_miner(miner));
    harness.run(client.start());

    ASSERT_TRUE(server.wait_for_stderr(subscribe_line(0), 5s)) << server.err();
    // Whatever reaches s_server's standard input is sent to the connected client over TLS, here
    // the subscription reply followed by work.
    ASSERT_TRUE(server_input.write(std::string(kSubscribed) + std::string(kNotify)));
    ASSERT_TRUE(miner->wait_for_calls(2));
    EXPECT_THAT(miner->calls(), ::testing::ElementsAre("graffiti g1", "work 42 abcd"));
    EXPECT_TRUE(client.connected());

    EXPECT_EQ(client.try_submit(client.session(), 42, "00000000075bcd15"),
              StratumClient::TrySubmit::kQueued);
    // s_server prints what it receives, so the submit shows up on stderr; its id is 1 because
    // subscribe used 0.
    EXPECT_TRUE(server.wait_for_stderr(
        R"({"id":1,"method":"mining.submit","body":{"miningRequestId":42,"randomness":"00000000075bcd15"}})"
        "\n",
        5s))
        << server.err();

    // The client sends TLS extensions, yet none is the server name one.
    EXPECT_THAT(server.err(), HasSubstr("TLS client extension"));
    EXPECT_THAT(server.err(), Not(HasSubstr("\"server name\"")));

    harness.run(client.stop());
    EXPECT_TRUE(eventually([&] { return !client.running(); }));
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(LogCapture::instance().count("[Stratum client stoped]"), 1u);
}

// A server that is not speaking TLS fails the attempt quietly, and the client retries.
TEST(StratumClientTlsTest, FailedHandshakeIsAFailedAttempt) {
    ScriptedPool pool;
    auto config = config_for(pool.address(), PoolAddress::Scheme::kTls);
    ClientHarness harness(config);
    harness.run(harness.client().start());
    // A plain TCP pool, so its non-TLS reply makes the handshake fail.
    auto peer = pool.accept();
    ASSERT_TRUE(peer);
    peer->send("this is no TLS server\n");
    EXPECT_TRUE(peer->wait_closed());
    EXPECT_TRUE(LogCapture::instance().wait_for("Failed to connect to pool"));
    EXPECT_EQ(LogCapture::instance().count("Connect pool success"), 0u);
    // A second connection within 3 s shows the failed handshake led to a retry rather than
    // stopping the client.
    EXPECT_TRUE(pool.accept(3s));
}

}  // namespace
}  // namespace tazmer::stratum::testing
