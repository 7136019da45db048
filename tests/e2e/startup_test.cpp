/*
 * Checks the miner's startup: the order of its first log lines with an unreachable pool, and its
 * exit status when the simulated devices number zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

TEST(EndToEndStartup, CliLineThenSignalsThenTheClient) {
    // Verbosity 1 makes the DEBUG lines appear, and waiting for "Connecting to pool(" ensures the
    // client has begun logging.
    auto miner = start_miner("127.0.0.1:1", 1, {"--verbosity", "1"});
    ASSERT_TRUE(miner->wait_for_stderr("Connecting to pool(", 20s)) << miner->err();
    const std::string& err = miner->err();
    const auto cli = err.find("DEBUG tazmer_oremill > cli: ");
    const auto signals = err.find("DEBUG tazmer_oremill > install signals handle");
    const auto client = err.find("tazmer_oremill::stratum::stratum_client > ");
    ASSERT_NE(cli, std::string::npos) << err;
    ASSERT_NE(signals, std::string::npos) << err;
    // Signal handlers are installed after the command line is logged and before the pool client
    // starts.
    EXPECT_LT(cli, signals);
    EXPECT_LT(signals, client);
}

TEST(EndToEndStartup, WithoutAGpuTheMinerEndsWithAnError) {
    testing::ProcessOptions options;
    options.env["TAZMER_SIM_DEVICES"] = "0";
    // Run directly rather than through start_miner, since the process must end by itself, with
    // status 1.
    const auto result = testing::run_process(testing::program_path("tazmer_gpu_oremill_sim"),
                                             {"--pool", "127.0.0.1:1", "--address", "a"}, options,
                                             std::chrono::seconds(20));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(
        result.err,
        HasSubstr("ERROR tazmer_oremill::miner > mining cannot start: no GPU is available"));
}

}  // namespace
}  // namespace tazmer::e2e
