// The real miner against pools that misbehave as real ones do: a burst of work, a pool
// that stops reading, a silent pool, a graffiti too long to use.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

// One nonce in 16 is a share: far more than any pool connection takes.
const std::string kFloodTarget = "0fff" + std::string(60, 'f');

void expect_orderly_exit(const Shutdown& shutdown, const std::string& name,
                         std::chrono::milliseconds grace = shutdown_grace()) {
    EXPECT_FALSE(shutdown.result.timed_out) << name;
    EXPECT_EQ(shutdown.result.exit_status, 0) << name;
    EXPECT_THAT(shutdown.result.err, HasSubstr("INFO tazmer_oremill > goodbye")) << name;
    // The grace and no more than about a second beyond it.
    EXPECT_LT(shutdown.took, grace + 2s) << name;
}

// SIGINT ends the miner within the real 5-second grace whatever the pool does. The cases
// run side by side, since each takes the grace.
TEST(EndToEndHostilePool, ShutdownCompletesWithinTheGraceWhateverThePoolDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> pool_args;
        const char* ready;  // in the miner's log once the misbehaviour is under way
    };
    const Case cases[] = {
        {"silent pool", {"--silent"}, "Connect pool success"},
        {"pool stopped reading",
         {"--target", kFloodTarget, "--stop-reading-after", "20"},
         "unsent shares, oldest first"},
        {"burst of work", {"--target", kShareTarget, "--burst", "5000"}, "Found shares"},
    };
    std::vector<std::unique_ptr<Pool>> pools;
    std::vector<std::unique_ptr<testing::ChildProcess>> miners;
    for (const Case& c : cases) {
        pools.push_back(std::make_unique<Pool>(c.pool_args));
        miners.push_back(
            start_miner(pools.back()->address(), 1, {}, {{kGraceVariable, std::nullopt}}));
    }
    for (std::size_t i = 0; i < miners.size(); ++i) {
        ASSERT_TRUE(pump_until(
            {miners[i].get(), &pools[i]->process()},
            [&] { return miners[i]->err().find(cases[i].ready) != std::string::npos; }, 60s))
            << cases[i].name << "\n"
            << miners[i]->err();
    }
    std::vector<std::future<Shutdown>> shutdowns;
    for (auto& miner : miners) {
        shutdowns.push_back(std::async(std::launch::async, [&miner] { return interrupt(*miner); }));
    }
    for (std::size_t i = 0; i < miners.size(); ++i) {
        expect_orderly_exit(shutdowns[i].get(), cases[i].name, 5s);
    }
}

// 5,000 jobs in one write: the pool client never waits on the miner, the miner keeps
// only the newest job, and shares keep coming, all valid and from that job.
TEST(EndToEndHostilePool, SharesKeepFlowingAfterABurstAndComeFromTheNewestJob) {
    Pool pool({"--target", kShareTarget, "--burst", "5000"});
    auto miner = start_miner(pool.address(), 1);
    constexpr std::uint32_t kNewest = 5001;  // the first job, then the burst
    const auto newest_valid = [&] {
        std::size_t count = 0;
        for (const Share& s : pool.shares()) {
            count += s.mining_request_id == kNewest && s.verdict == "valid" ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return newest_valid() >= 5; }, 90s))
        << pool.process().out().substr(0, 2000) << miner->err().substr(0, 4000);
    expect_orderly_exit(interrupt(*miner), "burst");
    pool.finish();

    const auto shares = pool.shares();
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size());
    ASSERT_GE(shares.size(), 5u);
    for (std::size_t i = shares.size() - 5; i < shares.size(); ++i) {
        EXPECT_EQ(shares[i].mining_request_id, kNewest);
    }
}

// A pool that keeps the connection open but stops reading: the write watchdog closes it,
// the client reconnects, and the shares held back meanwhile are dropped and counted.
TEST(EndToEndHostilePool, PoolThatStopsReadingIsClosedAndTheMinerReconnects) {
    // Filling the socket's buffers takes a flood of shares that sanitized hashing cannot
    // produce in time; the client's own tests cover the stall under TSan.
    if (std::getenv("TAZMER_E2E_SANITIZED") != nullptr) GTEST_SKIP() << "needs full-speed hashing";
    Pool pool({"--target", kFloodTarget, "--stop-reading-after", "20"});
    auto miner = start_miner(pool.address(), 1, {}, {{"TAZMER_TEST_WRITE_STALL_MS", "1500"}});
    // The pool prints each connection it accepts.
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()},
        [&] { return pool.process().out().find("connection 2\n") != std::string::npos; }, 60s))
        << miner->err().substr(0, 4000);
    const auto shutdown = interrupt(*miner);
    expect_orderly_exit(shutdown, "stopped reading");
    const std::string& log = shutdown.result.err;
    EXPECT_THAT(log, HasSubstr("ERROR tazmer_oremill::stratum::stratum_client > Pool stopped "
                               "reading for 1.5 s, closing the connection"));
    EXPECT_THAT(log, HasSubstr("INFO tazmer_oremill::miner > Pool connection ended: GPUs paused"));
    // Held back in the connection's queue, or earlier when the GPUs found more than the
    // share check takes.
    EXPECT_TRUE(log.find("unsent shares, oldest first") != std::string::npos ||
                log.find("found nonces: queue full") != std::string::npos);
}

// Resident memory of a running process, in KiB.
std::size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
}

// The highest request id in the miner's "Found shares" lines: the newest job it mined.
// Searched by hand: those lines run to megabytes here, too long for std::regex.
std::uint32_t newest_mined(const std::string& log) {
    const std::string marker = "]) mining_request_id(";
    std::uint32_t newest = 0;
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        newest = std::max<std::uint32_t>(
            newest, static_cast<std::uint32_t>(std::stoul(log.substr(at + marker.size(), 10))));
    }
    return newest;
}

// A pool that stops reading while shares keep coming (one nonce in 16) and new work
// keeps coming too: the write stalls, but the miner reads the new work at once and mines
// it, the shares held back stay bounded (the oldest dropped), and SIGINT still ends it.
TEST(EndToEndHostilePool, NewWorkIsMinedWhileThePoolReadsNothing) {
    Pool pool({"--target", kFloodTarget, "--stop-reading-after", "20", "--work-interval-ms",
               work_interval_ms(200)});
    auto miner = start_miner(pool.address(), 1);
    const auto stalled = [&] {
        return miner->err().find("unsent shares, oldest first") != std::string::npos;
    };
    ASSERT_TRUE(pump_until({miner.get(), &pool.process()}, stalled, 60s))
        << miner->err().substr(0, 4000);
    const std::uint32_t at_stall = newest_mined(miner->err());
    const std::size_t memory_at_stall = resident_kib(miner->pid());
    // Ten more jobs, each mined while the pool still reads nothing.
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()}, [&] { return newest_mined(miner->err()) >= at_stall + 10; },
        60s))
        << "stuck at job " << newest_mined(miner->err()) << " since " << at_stall;
    // AddressSanitizer keeps freed memory in quarantine (256 MiB), so the bound holds only
    // for a plain build.
    if (std::getenv("TAZMER_E2E_SANITIZED") == nullptr) {
        EXPECT_LT(resident_kib(miner->pid()), memory_at_stall + 64 * 1024);
    }

    const auto shutdown = interrupt(*miner);
    expect_orderly_exit(shutdown, "new work while stalled");
    // All on the first connection: the write watchdog (30 s) never had to step in.
    EXPECT_EQ(occurrences(shutdown.result.err, "Connect pool success"), 1u);
    EXPECT_EQ(occurrences(shutdown.result.err, "Pool stopped reading"), 0u);
    EXPECT_THAT(shutdown.result.err,
                HasSubstr(" unsent shares, oldest first: the pool takes them more slowly than "
                          "they come (queue limit 1024)"));
}

// A graffiti too long to use is refused and work waits; nothing is mined with a stale one.
TEST(EndToEndHostilePool, WorkWaitsAfterARefusedGraffiti) {
    Pool pool({"--target", kShareTarget, "--graffiti", std::string(33, 'g'), "--work-interval-ms",
               "300"});
    auto miner = start_miner(pool.address(), 1);
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()},
        [&] { return occurrences(miner->err(), "no graffiti from the pool yet") >= 5; }, 60s))
        << miner->err();
    const auto shutdown = interrupt(*miner);
    expect_orderly_exit(shutdown, "refused graffiti");
    EXPECT_THAT(shutdown.result.err,
                HasSubstr("WARN tazmer_oremill::miner > rejected graffiti of 33 bytes"));
    EXPECT_THAT(shutdown.result.err, ::testing::Not(HasSubstr("Found shares")));
    pool.finish();
    EXPECT_TRUE(pool.shares().empty()) << pool.process().out();
}

}  // namespace
}  // namespace tazmer::e2e
