// The test pool as a program, driven over loopback: by the real pool client with a miner
// that solves on the CPU, and by a raw socket for each kind of misbehaviour.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../stratum/stratum_client/client_test_support.hpp"
#include "share_check.hpp"
#include "stratum/message/codec.hpp"
#include "support/blake3_oracle.hpp"
#include "support/process.hpp"

namespace tazmer::testpool {
namespace {

using namespace std::chrono_literals;
using stratum::testing::ClientHarness;
using stratum::testing::PoolPeer;
using tazmer::testing::ChildProcess;

// A digest meets this target, compared as big-endian numbers, only when its first byte is zero. So
// find_nonce finds both a hit and a miss quickly.
const std::string kEasyTarget = "00ff" + std::string(60, 'f');

// Starts tazmer_testpool as a child, learns its port from the first line the child prints, and
// keeps it running until finish sends SIGTERM.
struct RunningPool {
    explicit RunningPool(std::vector<std::string> args)
        : process(tazmer::testing::program_path("tazmer_testpool"), args) {
        // The first line of standard output names the port.
        for (int i = 0; i < 100 && process.out().find('\n') == std::string::npos; ++i) {
            // Polls at most 100 rounds of up to 50 ms each, about five seconds in all, until
            // standard output holds a full line.
            process.wait_for_stderr("\x01", 50ms);
        }
        const std::string prefix = "listening on 127.0.0.1:";
        const std::string& out = process.out();
        // Any other first line, or no output at all, means the pool did not start, and what it
        // printed goes into the exception.
        if (!out.starts_with(prefix)) throw std::runtime_error("pool did not start: " + out);
        // stoi stops at the line feed, so a first line ending in :40123 gives 40123.
        port = static_cast<std::uint16_t>(std::stoi(out.substr(prefix.size())));
    }
    // Ends the pool the way a user does and returns everything it printed.
    tazmer::testing::ProcessResult finish() {
        // SIGTERM takes the pool through its normal ending in main, which prints the summary line
        // and writes the JSON file before exiting.
        process.send_signal(SIGTERM);
        return process.wait(5s);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    ChildProcess process;
    std::uint16_t port = 0;
};

std::filesystem::path temp_file(const std::string& name) {
    // The process id keeps parallel runs of this test binary from sharing a file.
    return std::filesystem::temp_directory_path() /
           ("testpool_test_" + std::to_string(::getpid()) + "_" + name);
}

// A file that cannot be opened reads as an empty string, so the polling on the lines file below
// simply retries until the pool has written it.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Keeps the work it is given; the test thread does the mining.
class SolvingMiner final : public stratum::MinerHandle {
  public:
    // The client calls these coroutines on its own thread while the test thread reads through
    // graffiti() and work(), hence the lock on every access.
    asio::awaitable<void> set_graffiti(std::vector<std::uint8_t> graffiti) override {
        std::lock_guard lock(mutex_);
        graffiti_ = std::move(graffiti);
        co_return;
    }
    asio::awaitable<void> set_target(std::string) override { co_return; }
    asio::awaitable<void> new_work(std::string header, std::uint32_t id) override {
        std::lock_guard lock(mutex_);
        // Each job replaces the last, so work() returns the newest id and header.
        work_ = {id, std::move(header)};
        co_return;
    }
    asio::awaitable<void> wait_for_work() override { co_return; }
    asio::awaitable<void> connection_ended() override { co_return; }

    // Returns a copy taken under the lock, so the caller never reads work_ while new_work is
    // replacing it.
    std::optional<std::pair<std::uint32_t, std::string>> work() {
        std::lock_guard lock(mutex_);
        return work_;
    }
    std::vector<std::uint8_t> graffiti() {
        std::lock_guard lock(mutex_);
        return graffiti_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::uint8_t> graffiti_;
    std::optional<std::pair<std::uint32_t, std::string>> work_;
};

// Mines on the CPU with the tests' own oracle, independently of the pool's checker.
std::uint64_t find_nonce(const std::string& header_hex, const std::vector<std::uint8_t>& graffiti,
                         const std::string& target_hex, bool want_hit) {
    auto header = *decode_hex(header_hex);
    // resize fixes the length at 180 bytes, cutting a longer header and padding a shorter one with
    // zeros.
    header.resize(180);
    // Bytes 148..179 are cleared and the graffiti is copied over them, the layout share_digest
    // uses, so a graffiti shorter than 32 bytes keeps zero padding.
    std::fill(header.begin() + 148, header.end(), 0);
    std::copy(graffiti.begin(), graffiti.end(), header.begin() + 148);
    const auto target_bytes = *decode_hex(target_hex);
    tazmer::testing::Digest target;
    // A target that does not decode to exactly 32 bytes is refused before the search starts.
    if (target_bytes.size() != target.size()) throw std::invalid_argument("target of 32 bytes");
    std::copy(target_bytes.begin(), target_bytes.end(), target.begin());
    // The oracle gets bytes 8..179 apart from the nonce, because the first eight bytes are where
    // share_digest writes the nonce.
    const std::span<const std::uint8_t> tail(header.begin() + 8, header.end());
    // Counts up from zero and returns the first nonce whose hit-or-miss result equals want_hit.
    for (std::uint64_t nonce = 0;; ++nonce) {
        if (tazmer::testing::oracle_hit(nonce, tail, target) == want_hit) return nonce;
    }
}

// Sixteen lowercase hex digits with leading zeros, the only form parse_randomness accepts: nonce
// 255 gives 00000000000000ff.
std::string randomness(std::uint64_t nonce) {
    return fmt::format("{:016x}", nonce);
}

// The parameter selects plain TCP (false) or TLS (true) for one run of each test.
class TestPoolWithClient : public ::testing::TestWithParam<bool> {};

// Valid, duplicate, invalid and unknown-work shares travel through the real client (over
// TLS in the second run) and come out counted, byte for byte as the client sent them.
TEST_P(TestPoolWithClient, CountsEveryKindOfShare) {
    const bool tls = GetParam();
    // Each parameter gets its own files, so the TCP and TLS runs never read each other's output.
    const auto summary = temp_file(tls ? "tls.json" : "tcp.json");
    const auto lines = temp_file(tls ? "tls.lines" : "tcp.lines");
    std::vector<std::string> args = {"--target",     kEasyTarget,      "--graffiti",
                                     "rig-graffiti", "--json-summary", summary.string(),
                                     "--log-lines",  lines.string()};
    if (tls) args.push_back("--tls");
    RunningPool pool(args);

    auto miner = std::make_shared<SolvingMiner>();
    auto config = stratum::testing::config_for(pool.address());
    // With --tls the pool listens with TLS, so the client's pool address must switch scheme to
    // match.
    if (tls) config.pools.front().scheme = stratum::PoolAddress::Scheme::kTls;
    ClientHarness harness(config);
    harness.run(harness.client().set_miner(miner));
    harness.run(harness.client().start());
    // By the time a job arrives, the subscribed reply has set the graffiti, because the pool sends
    // that reply first by default.
    ASSERT_TRUE(stratum::testing::eventually([&] { return miner->work().has_value(); }));
    const auto [id, header] = *miner->work();
    // 360 hex digits are the pool's default header of 180 bytes.
    EXPECT_EQ(header.size(), 360u);
    const std::vector<std::uint8_t> graffiti = miner->graffiti();
    EXPECT_EQ(std::string(graffiti.begin(), graffiti.end()), "rig-graffiti");

    // Both nonces come from the tests' own oracle, so a pool that checks shares wrongly fails this
    // test instead of agreeing with itself.
    const std::string hit = randomness(find_nonce(header, graffiti, kEasyTarget, true));
    const std::string miss = randomness(find_nonce(header, graffiti, kEasyTarget, false));
    // kQueued only means the client took the submit for sending; the pool's verdicts show up in
    // its counts at the end. In order, the four submits are valid, a duplicate of the same nonce,
    // invalid, and an id the pool never issued.
    EXPECT_EQ(harness.client().try_submit(harness.client().session(), id, hit),
              stratum::StratumClient::TrySubmit::kQueued);
    EXPECT_EQ(harness.client().try_submit(harness.client().session(), id, hit),
              stratum::StratumClient::TrySubmit::kQueued);
    EXPECT_EQ(harness.client().try_submit(harness.client().session(), id, miss),
              stratum::StratumClient::TrySubmit::kQueued);
    EXPECT_EQ(harness.client().try_submit(harness.client().session(), id + 1000, hit),
              stratum::StratumClient::TrySubmit::kQueued);
    ASSERT_TRUE(stratum::testing::eventually(
        [&] { return read_file(lines).find(std::to_string(id + 1000)) != std::string::npos; }));
    harness.run(harness.client().stop());

    const auto result = pool.finish();
    EXPECT_EQ(result.exit_status, 0);
    // One of each verdict, from a single connection that subscribed once.
    EXPECT_THAT(result.out, ::testing::HasSubstr("valid=1 invalid=1 duplicate=1 unknown_work=1 "
                                                 "connections=1 subscribes=1\n"));
    // The duplicate does not add the id again, so the list holds only the id of the first, valid
    // share.
    EXPECT_EQ(read_file(summary),
              fmt::format(R"({{"valid":1,"invalid":1,"duplicate":1,"unknown_work":1,)"
                          R"("connections":1,"subscribes":1,"valid_request_ids":[{}]}})"
                          "\n",
                          id));
    // Builds the exact submit line the client should send; message ids count up from 1 after the
    // subscribe's 0.
    const auto submit = [&](int message_id, std::uint32_t request, const std::string& nonce) {
        return fmt::format(
            R"({{"id":{},"method":"mining.submit","body":{{"miningRequestId":{},"randomness":"{}"}}}})"
            "\n",
            message_id, request, nonce);
    };
    // The log holds every received line byte for byte, so this checks the client's wire format as
    // well as the pool's logging.
    EXPECT_EQ(
        read_file(lines),
        R"({"id":0,"method":"mining.subscribe","body":{"version":1,"name":"rig 7","publicAddress":"ADDR"}})"
        "\n" +
            submit(1, id, hit) + submit(2, id, hit) + submit(3, id, miss) +
            submit(4, id + 1000, hit));
    // These lines run only when no ASSERT above has returned early; a run that stopped there
    // leaves its files in the temporary directory.
    std::filesystem::remove(summary);
    std::filesystem::remove(lines);
}

// The name generator ends the two runs' names in Tcp and Tls instead of parameter indices.
INSTANTIATE_TEST_SUITE_P(TcpAndTls, TestPoolWithClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

// What a raw client sees after sending a subscribe, one word per line: the message kind,
// "blank", "garbage", "partial" for bytes without a line feed; then "closed" or "quiet".
std::vector<std::string> session_after_subscribe(std::uint16_t port, std::size_t lines_wanted) {
    // A plain TCP connection, so this helper only works against a pool started without --tls.
    PoolPeer peer = stratum::testing::connect_loopback(port);
    peer.send(
        R"({"id":0,"method":"mining.subscribe","body":{"version":1,"name":"n","publicAddress":"a"}})"
        "\n");
    std::vector<std::string> seen;
    while (seen.size() < lines_wanted) {
        // If no full line arrives within a second, the record ends here.
        auto line = peer.read_line(1s);
        if (!line) {
            // wait_closed tells a peer that hung up from one that is merely silent. Either ends
            // the list, so it can be shorter than lines_wanted.
            seen.push_back(peer.wait_closed(300ms) ? "closed" : "quiet");
            return seen;
        }
        // read_line keeps the line feed, so a blank line is that single character.
        if (*line == "\n") {
            seen.push_back("blank");
            continue;
        }
        // A fresh buffer per line, so one undecodable line cannot spill into the next.
        stratum::InputBuffer input;
        input.append(*line);
        auto decoded = stratum::StratumMessageCodec().decode(input);
        auto* message = std::get_if<stratum::StratumMessage>(&decoded);
        if (message == nullptr) {
            seen.push_back("garbage");
        } else if (auto* subscribed = std::get_if<stratum::MiningSubscribedMessage>(message)) {
            seen.push_back("subscribed " + subscribed->body.graffiti);
        } else if (std::holds_alternative<stratum::MiningSetTargetMessage>(*message)) {
            seen.push_back("target");
        } else if (auto* notify = std::get_if<stratum::MiningNotifyMessage>(message)) {
            // The header length is counted in hex digits, twice the bytes: 360 for 180.
            seen.push_back("notify " + std::to_string(notify->body.header.size()));
        } else {
            seen.push_back("other");
        }
    }
    return seen;
}

TEST(TestPoolProgram, MisbehavesOnRequest) {
    struct Case {
        std::vector<std::string> args;
        std::size_t lines_wanted;
        std::vector<std::string> expected;
    };
    // Each case starts a fresh pool with its flags. By default the pool sends one job per
    // connection, so nothing follows the subscribed reply, target and notify. A header length of
    // 200 gives 400 digits, and a 100 ms interval brings a second notify within the one-second
    // read. Closing after two lines leaves a closed socket. Silent and drop-mid-line never deliver
    // a complete line.
    const std::vector<Case> cases = {
        {{}, 4, {"subscribed tazmer testpool", "target", "notify 360", "quiet"}},
        {{"--graffiti", "g", "--header-len", "200", "--work-interval-ms", "100"},
         4,
         {"subscribed g", "target", "notify 400", "notify 400"}},
        {{"--first-reply=notify"}, 2, {"notify 360", "quiet"}},
        {{"--first-reply=target"}, 2, {"target", "quiet"}},
        {{"--send-blank-line-after-subscribe"},
         3,
         {"subscribed tazmer testpool", "blank", "target"}},
        {{"--send-garbage"}, 3, {"subscribed tazmer testpool", "garbage", "target"}},
        {{"--close-after-lines", "2"}, 4, {"subscribed tazmer testpool", "target", "closed"}},
        {{"--silent"}, 1, {"quiet"}},
        {{"--drop-mid-line"}, 1, {"closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunningPool pool(c.args);
        EXPECT_EQ(session_after_subscribe(pool.port, c.lines_wanted), c.expected);
        const auto result = pool.finish();
        EXPECT_EQ(result.exit_status, 0);
        // Every case, including a silent pool, must still count one connection and one subscribe.
        EXPECT_THAT(result.out, ::testing::HasSubstr("connections=1 subscribes=1"));
    }
}

TEST(TestPoolProgram, RejectsABadTarget) {
    const auto result = tazmer::testing::run_process(
        tazmer::testing::program_path("tazmer_testpool"), {"--target", "abc"});
    // Status 1 is what main returns when the pool throws; a command-line parse error would give 2.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, ::testing::HasSubstr("64 hexadecimal digits"));
}

}  // namespace
}  // namespace tazmer::testpool
