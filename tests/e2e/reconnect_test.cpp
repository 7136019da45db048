#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

// The "[5s]" figures of the per-GPU lines, which come at a steady pace whether or not shares do.
std::vector<double> rates_5s(const std::string& log, std::size_t from, std::size_t to) {
    static const std::regex rate("GPU 0 \\[[^\\]]*\\]: \\[5s\\] ([0-9.]+) (K|M)?H/s");
    std::vector<double> rates;
    const std::string part = log.substr(from, to - from);
    for (auto it = std::sregex_iterator(part.begin(), part.end(), rate);
         it != std::sregex_iterator(); ++it) {
        const double unit = (*it)[2] == "M" ? 1e6 : (*it)[2] == "K" ? 1e3 : 1.0;
        rates.push_back(std::stod((*it)[1]) * unit);
    }
    return rates;
}

// The pool goes away and a new one comes up on the same port, handing out request id 1
// again, for other work: a share of the old job that reached it would be invalid. The GPUs pause
// meanwhile, nothing found for the old pool reaches the new one, and the meter does not pour the
// pause's backlog into one second.
TEST(EndToEndReconnect, AfterAnOutageNoShareOfTheOldPoolReachesTheNewOne) {
    auto first = std::make_unique<Pool>(std::vector<std::string>{"--target", kShareTarget});
    const std::uint16_t port = first->port();
    auto miner = start_miner(first->address(), 1, {}, {{"TAZMER_TEST_GPU_LINES_MS", "1000"}});
    ASSERT_TRUE(pump_until(
        {miner.get(), &first->process()},
        [&] { return count_verdict(first->shares(), "valid") >= 3; }, 60s))
        << first->process().out();
    // The steady rate: several seconds of hashing seen by the "[5s]" window. Under the sanitizers
    // a launch outlasts a second, so the count arrives in lumps and needs the longer look.
    ASSERT_TRUE(pump_until(
        {miner.get(), &first->process()},
        [&] {
            const auto rates = rates_5s(miner->err(), 0, miner->err().size());
            return std::count_if(rates.begin(), rates.end(), [](double r) { return r > 0; }) >= 8;
        },
        90s))
        << miner->err();
    first->finish();
    ASSERT_TRUE(miner->wait_for_stderr("Pool connection ended: GPUs paused", 10s)) << miner->err();
    const std::size_t outage_start = miner->err().size();
    pump_until(
        {miner.get()}, [] { return false; }, 3s);  // a few retries with the GPUs paused

    Pool second({"--target", kShareTarget}, port);
    ASSERT_TRUE(pump_until(
        {miner.get(), &second.process()},
        [&] { return count_verdict(second.shares(), "valid") >= 3; }, 60s))
        << second.process().out() << miner->err();
    const auto shutdown = interrupt(*miner);
    EXPECT_EQ(shutdown.result.exit_status, 0);
    second.finish();

    const auto shares = second.shares();
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size()) << second.process().out();
    for (const Share& s : shares) EXPECT_EQ(s.mining_request_id, 1u);

    const std::string& log = shutdown.result.err;
    const auto before = rates_5s(log, 0, outage_start);
    const auto after = rates_5s(log, outage_start, log.size());
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    const double steady = *std::max_element(before.begin(), before.end());
    // A backlog dumped into one second showed many times the real rate.
    EXPECT_LE(*std::max_element(after.begin(), after.end()), 2.5 * steady) << log;
}

}  // namespace
}  // namespace tazmer::e2e
