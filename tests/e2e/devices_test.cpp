// Choosing and listing GPUs on the stand-in: the listing needs no pool, a GPU that does
// not exist is a command-line error, and only the chosen GPUs mine and are shown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

testing::ProcessResult run_sim(std::vector<std::string> args, int gpus) {
    testing::ProcessOptions options;
    options.env["TAZMER_SIM_DEVICES"] = std::to_string(gpus);
    testing::ChildProcess child(testing::program_path("tazmer_gpu_oremill_sim"), args, options);
    return child.wait(30s);
}

// The listing is compared byte for byte: one line per device, with the index also in the name and
// in the bus number. With zero devices the run ends with status 1.
TEST(EndToEndDevices, ListingNeedsNoPoolAndSaysWhenThereIsNoGpu) {
    const auto three = run_sim({"--list_devices"}, 3);
    EXPECT_EQ(three.exit_status, 0) << three.err;
    EXPECT_EQ(three.out,
              "GPU 0: Simulated GPU 0 (sm_86), 8.6, 8.0 GiB, stand-in, bus 0000:00:00.0\n"
              "GPU 1: Simulated GPU 1 (sm_86), 8.6, 8.0 GiB, stand-in, bus 0000:01:00.0\n"
              "GPU 2: Simulated GPU 2 (sm_86), 8.6, 8.0 GiB, stand-in, bus 0000:02:00.0\n");
    const auto one = run_sim({"--list_devices"}, 1);
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(one.out,
              "GPU 0: Simulated GPU 0 (sm_86), 8.6, 8.0 GiB, stand-in, bus 0000:00:00.0\n");
    const auto none = run_sim({"--list_devices"}, 0);
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_THAT(none.err, HasSubstr("No GPU found"));
}

// The pool address is never dialled: each case must end at argument checking with status 2, before
// any connection. The cases are an index past the last GPU (3 with GPUs 0 to 2), a duplicate index
// and a non-numeric entry.
TEST(EndToEndDevices, AChosenGpuThatDoesNotExistOrComesTwiceIsACommandLineError) {
    const std::vector<std::string> pool{"--pool", "127.0.0.1:1", "--address", "a"};
    const struct {
        std::string devices;
        std::string error;
    } cases[] = {
        {"0,3", "--devices names GPU 3, which does not exist (the GPUs are 0 to 2)"},
        {"1,1", "GPU 1 is given twice in --devices"},
        {"x", "\"x\" in --devices is not a GPU index"},
    };
    for (const auto& c : cases) {
        // A fresh copy per case, so that each run gets exactly one --devices pair.
        auto args = pool;
        args.insert(args.end(), {"--devices", c.devices});
        const auto result = run_sim(args, 3);
        EXPECT_EQ(result.exit_status, 2) << c.devices << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.error)) << c.devices;
    }
}

// The GPUs are chosen out of order. The wait lasts until GPU 2 has shown its figures twice and
// four shares were valid, so GPU 0 has had time to print as well, while GPU 1 must never appear.
TEST(EndToEndDevices, OnlyTheChosenGpusMineAndAreShown) {
    Pool pool({"--target", kShareTarget});
    auto miner = start_miner(pool.address(), 3, {"--devices", "2,0"},
                             {{"TAZMER_TEST_GPU_LINES_MS", "1000"}});
    ASSERT_TRUE(pump_until(
        {miner.get(), &pool.process()},
        [&] {
            return count_verdict(pool.shares(), "valid") >= 4 &&
                   occurrences(miner->err(), "GPU 2 [Simulated GPU 2 (sm_86)]: [5s]") >= 2;
        },
        90s))
        << miner->err();
    const auto shutdown = interrupt(*miner);
    pool.finish();
    const std::string& log = shutdown.result.err;
    EXPECT_THAT(log, HasSubstr("GPU 0 [Simulated GPU 0 (sm_86)]: [5s]"));
    // "GPU 1 [" begins any figures line of GPU 1, so no line of it may appear.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("GPU 1 [")));
    const auto shares = pool.shares();
    EXPECT_EQ(count_verdict(shares, "valid"), shares.size());
}

}  // namespace
}  // namespace tazmer::e2e
