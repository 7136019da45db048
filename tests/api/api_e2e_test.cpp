// The stand-in miner serving its API while it mines on the test pool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "api/metrics_parser.hpp"
#include "api/raw_http.hpp"
#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The bearer token written to the token file and sent with every authorised request. The last test
// also checks that it never shows up in the miner's log.
constexpr const char* kToken = "e2e-token";

// Counts the shares the pool judged "valid", adding 1 or 0 per share as the bool converts. Tests
// take this count before an action and wait for it to grow.
std::size_t valid_shares(Pool& pool) {
    std::size_t n = 0;
    for (const Share& share : pool.shares()) n += share.verdict == "valid";
    return n;
}

// Every "[1m] X UNIT" the miner logged, in H/s.
std::vector<double> logged_1m_rates(const std::string& err) {
    // Group 1 is the number and group 2 the optional prefix, which is empty for plain H/s. The
    // regex is static so it is compiled once across the many polls the pump predicates make.
    static const std::regex pattern(R"(\[1m\] ([0-9.]+) (K|M|G|T|P)?H/s)");
    std::vector<double> rates;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        const std::string unit = (*it)[2];
        // The regex admits only K, M, G, T or P, so the last branch is P. For example, "[1m] 2.34
        // MH/s" gives 2.34 * 1e6 = 2,340,000 H/s.
        const double scale = unit.empty()  ? 1
                             : unit == "K" ? 1e3
                             : unit == "M" ? 1e6
                             : unit == "G" ? 1e9
                             : unit == "T" ? 1e12
                                           : 1e15;
        // Rates keep log order, so element i is the i-th logged line. The summary test relies on
        // this to find the lines around its API reads.
        rates.push_back(std::stod((*it)[1]) * scale);
    }
    return rates;
}

class ApiEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file is written before the miner starts and gets the default mode. The summary test
        // expects the miner to warn that others can read it.
        std::ofstream(token_path_) << kToken << "\n";
        // Port 0 lets the system pick a free port. The port actually bound is read back from the
        // miner's "listening on" log line.
        miner_ = start_miner(pool_.address(), 2,
                             {"--api", "127.0.0.1:0", "--api_token_file", token_path_.string()});
        const std::string marker = "INFO tazmer_oremill::api > listening on http://127.0.0.1:";
        ASSERT_TRUE(miner_->wait_for_stderr(marker, 30s)) << miner_->err();
        const auto at = miner_->err().find(marker) + marker.size();
        port_ = static_cast<std::uint16_t>(std::stoi(miner_->err().substr(at)));
    }
    // Runs even when the test failed, so no token file is left behind.
    void TearDown() override { std::filesystem::remove(token_path_); }

    // On a failed request this records a non-fatal failure and returns an empty object instead of
    // parsing a body.
    nlohmann::json summary() {
        httplib::Client client("127.0.0.1", port_);
        client.set_bearer_token_auth(kToken);
        auto response = client.Get("/api/v1/summary");
        EXPECT_TRUE(response && response->status == 200);
        return response ? nlohmann::json::parse(response->body) : nlohmann::json{};
    }

    // Drives both the miner and the pool process until done holds or 60 s pass. It returns whether
    // done was reached.
    bool pump(const std::function<bool()>& done) {
        return pump_until({miner_.get(), &pool_.process()}, done, 60s);
    }

    Pool pool_{{"--target", kShareTarget}};
    // The process id in the name keeps concurrent test binaries from sharing one token file.
    std::filesystem::path token_path_ =
        std::filesystem::temp_directory_path() / ("tazmer_e2e_token_" + std::to_string(::getpid()));
    std::unique_ptr<testing::ChildProcess> miner_;
    std::uint16_t port_ = 0;
};

TEST_F(ApiEndToEnd, SummaryAndMetricsAgreeWithTheLoggedRates) {
    // Wait until the one-minute rate has settled on its first samples.
    ASSERT_TRUE(pump([&] { return logged_1m_rates(miner_->err()).size() >= 20; })) << miner_->err();

    // Counts the lines logged before the API reads. Index before is then the first line logged
    // after them.
    const std::size_t before = logged_1m_rates(miner_->err()).size();
    const auto s = summary();
    httplib::Client client("127.0.0.1", port_);
    client.set_bearer_token_auth(kToken);
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    // Waits for one more logged line so that rates[before] exists. The earlier pump guarantees
    // before >= 20, so before - 1 is valid.
    ASSERT_TRUE(pump([&] { return logged_1m_rates(miner_->err()).size() > before; }));
    // The figures were read between the logged line before and the one after; both come
    // from the same meter, printed with three significant digits.
    const auto rates = logged_1m_rates(miner_->err());
    // The 1% slack covers rounding to three digits. Lines of 1.23 MH/s then 1.25 MH/s give a
    // window from 1,217,700 to 1,262,500 H/s.
    const double low = std::min(rates[before - 1], rates[before]) * 0.99;
    const double high = std::max(rates[before - 1], rates[before]) * 1.01;

    EXPECT_EQ(s["version"], TAZMER_PROJECT_VERSION);
    EXPECT_EQ(s["pool"]["address"], pool_.address());
    EXPECT_EQ(s["pool"]["connected"], true);
    EXPECT_EQ(s["pool"]["tls"], false);
    // The pool has spoken, and the miner counts the seconds since.
    EXPECT_GE(s["pool"]["last_line_age_s"].get<std::int64_t>(), 0);
    EXPECT_LE(s["pool"]["last_line_age_s"].get<std::int64_t>(), 30);
    // The token file was written with the default mode, readable by everyone.
    EXPECT_THAT(miner_->err(),
                HasSubstr(" WARN tazmer_oremill::api > the token file \"" + token_path_.string() +
                          "\" can be read by users other than its owner"));
    EXPECT_GE(s["uptime_s"].get<double>(), 1);
    const double summary_1m = s["hashrate"]["1m"].get<double>();
    EXPECT_GE(summary_1m, low);
    EXPECT_LE(summary_1m, high);
    // The 5 s rate moves too fast to bracket against logged lines, so it is only required to be
    // positive.
    EXPECT_GT(s["hashrate"]["5s"].get<double>(), 0);

    const auto parsed = api::testing::parse_with_prometheus_client(metrics->body);
    // Expectations on the summary are already recorded when this skips; only the metrics checks
    // are dropped.
    if (!parsed) GTEST_SKIP() << "python3 with prometheus_client is not installed";
    const auto metrics_1m =
        parsed->value("tazmer_total_hashrate_hashes_per_second", {{"window", "1m"}});
    ASSERT_TRUE(metrics_1m);
    EXPECT_GE(*metrics_1m, low);
    EXPECT_LE(*metrics_1m, high);
    EXPECT_EQ(parsed->value("tazmer_pool_connected"), 1.0);
    EXPECT_EQ(parsed->value("tazmer_build_info", {{"version", TAZMER_PROJECT_VERSION}}), 1.0);
}

TEST_F(ApiEndToEnd, MiningGoesOnThroughBadRequests) {
    ASSERT_TRUE(pump([&] { return valid_shares(pool_) >= 3; })) << miner_->err();

    using api::testing::RawConnection;
    using api::testing::request_status;
    // Three headers of 4,000 bytes each make a head of about 12 KB, which the server must refuse
    // with 431.
    const std::string big_head = "X-Big: " + std::string(4'000, 'b') +
                                 "\r\nX-Big2: " + std::string(4'000, 'b') +
                                 "\r\nX-Big3: " + std::string(4'000, 'b') + "\r\n";
    // Each round repeats every kind of refusal: missing or wrong token (401), wrong method (405),
    // announced body (413), unknown path (404) and oversized head (431).
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(request_status(port_, "GET", "/api/v1/summary"), 401);
        EXPECT_EQ(request_status(port_, "GET", "/metrics", "Authorization: Bearer nope\r\n"), 401);
        EXPECT_EQ(request_status(port_, "POST", "/api/v1/summary", "Content-Length: 0\r\n"), 405);
        EXPECT_EQ(request_status(port_, "GET", "/", "Transfer-Encoding: chunked\r\n"), 413);
        EXPECT_EQ(request_status(port_, "DELETE", "/"), 405);
        EXPECT_EQ(request_status(port_, "GET", "/wp-login.php"), 404);
        EXPECT_EQ(request_status(port_, "GET", "/", big_head), 431);
    }

    // Every connection slot held by idle clients: the pool still gets shares meanwhile.
    std::vector<std::unique_ptr<RawConnection>> idle;
    // These connections send nothing. The pump below needs five new valid shares while they stay
    // open.
    for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
    const std::size_t shares_before = valid_shares(pool_);
    ASSERT_TRUE(pump([&] { return valid_shares(pool_) >= shares_before + 5; })) << miner_->err();
    // Dropping the connections frees their slots before summary() opens a new one.
    idle.clear();

    EXPECT_EQ(summary()["pool"]["connected"], true);
    // A clean SIGINT shutdown must exit with status 0, log no ERROR and never log the token.
    miner_->send_signal(SIGINT);
    const auto result = miner_->wait(20s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr(" ERROR ")));
    EXPECT_THAT(result.err, Not(HasSubstr(kToken)));
    pool_.finish();
    // Every share the pool recorded must be valid, including those found while bad requests were
    // being refused.
    for (const Share& share : pool_.shares()) EXPECT_EQ(share.verdict, "valid");
}

TEST_F(ApiEndToEnd, ASecondMinerOnTheSamePortStopsWithAnError) {
    const auto result = testing::run_process(
        testing::program_path("tazmer_gpu_oremill_sim"),
        {"--pool", pool_.address(), "--address", "a", "--api", std::to_string(port_)}, {}, 30s);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(" ERROR tazmer_oremill::api > cannot listen on 127.0.0.1:" +
                                      std::to_string(port_)));
    // The first miner is untouched.
    EXPECT_EQ(summary()["version"], TAZMER_PROJECT_VERSION);
}

}  // namespace
}  // namespace tazmer::e2e
