// The offline benchmark on the stand-in: no pool, progress every 5 s, a summary whose
// total agrees with its per-GPU figures, and status 1 when a GPU lies about its hits or
// goes down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "e2e/e2e_support.hpp"

namespace tazmer::e2e {
namespace {

using ::testing::HasSubstr;

double to_hashes(const std::string& value, const std::string& unit) {
    const double scale = unit == "KH/s" ? 1e3 : unit == "MH/s" ? 1e6 : unit == "GH/s" ? 1e9 : 1;
    return std::stod(value) * scale;
}

struct Summary {
    std::vector<double> gpu_rates;
    std::vector<double> gpu_expected;  // hits expected from each GPU's hashes
    std::uint64_t gpu_hits = 0;
    std::uint64_t gpu_failed = 0;
    double total_rate = 0;
    std::uint64_t total_hits = 0;
    std::uint64_t total_failed = 0;
};

Summary parse_summary(const std::string& out) {
    Summary summary;
    const std::regex gpu(
        R"(GPU [0-9]+ \[[^\]]+\]: ([0-9.]+) ([KMG]?H/s), hits ([0-9]+) \(expected ([0-9.]+)\), failed the CPU check ([0-9]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), gpu); it != std::sregex_iterator();
         ++it) {
        summary.gpu_rates.push_back(to_hashes((*it)[1], (*it)[2]));
        summary.gpu_hits += std::stoull((*it)[3]);
        summary.gpu_expected.push_back(std::stod((*it)[4]));
        summary.gpu_failed += std::stoull((*it)[5]);
    }
    std::smatch total;
    if (std::regex_search(
            out, total,
            std::regex(
                R"(Total: ([0-9.]+) ([KMG]?H/s), hits ([0-9]+) \(expected [0-9.]+\), failed the CPU check ([0-9]+))"))) {
        summary.total_rate = to_hashes(total[1], total[2]);
        summary.total_hits = std::stoull(total[3]);
        summary.total_failed = std::stoull(total[4]);
    }
    return summary;
}

testing::ProcessResult run_benchmark(int gpus, std::vector<std::string> args,
                                     std::map<std::string, std::optional<std::string>> env = {}) {
    testing::ProcessOptions options;
    options.env = std::move(env);
    options.env["TAZMER_SIM_DEVICES"] = std::to_string(gpus);
    testing::ChildProcess child(testing::program_path("tazmer_gpu_oremill_sim"), args, options);
    return child.wait(60s);
}

TEST(EndToEndBenchmark, SummaryAgreesWithItsPerGpuFigures) {
    for (const int gpus : {1, 3}) {
        SCOPED_TRACE(gpus);
        // Long enough that each of three stand-in devices sharing two loaded cores reports.
        const auto result = run_benchmark(gpus, {"--benchmark", "10"});
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_TRUE(
            std::regex_search(result.out, std::regex(R"(\[5 s / 10 s\] total [0-9.]+ [KMG]?H/s)")))
            << result.out;
        const Summary summary = parse_summary(result.out);
        ASSERT_EQ(summary.gpu_rates.size(), static_cast<std::size_t>(gpus)) << result.out;
        double sum = 0;
        for (std::size_t k = 0; k < summary.gpu_rates.size(); ++k) {
            const double rate = summary.gpu_rates[k];
            EXPECT_GT(rate, 0);
            sum += rate;
            // One hit in 2^20 nonces, over the 10 s the rate was measured on.
            EXPECT_NEAR(summary.gpu_expected[k], rate * 10 / 1048576.0,
                        0.05 * summary.gpu_expected[k] + 0.1)
                << result.out;
        }
        // Each figure is rounded to two decimals of its unit.
        EXPECT_NEAR(summary.total_rate, sum, 0.01 * summary.total_rate + 20e3) << result.out;
        EXPECT_EQ(summary.total_hits, summary.gpu_hits);
        EXPECT_EQ(summary.total_failed, 0u);
    }
}

TEST(EndToEndBenchmark, HitsThatFailTheCpuCheckMakeItFail) {
    const auto result = run_benchmark(2, {"--benchmark", "8"}, {{"TAZMER_SIM_CORRUPT", "1"}});
    const Summary summary = parse_summary(result.out);
    // A hit in about 2^20 nonces: several in 8 s of two stand-in devices.
    ASSERT_GT(summary.total_hits, 0u) << result.out;
    EXPECT_EQ(summary.total_failed, summary.total_hits);
    EXPECT_EQ(result.exit_status, 1);
}

// The health rules hold under the benchmark: a hung GPU goes down, the run says so and
// fails, and the other GPU's figures stay in the summary.
TEST(EndToEndBenchmark, AGpuThatHangsDuringTheRunFailsIt) {
    testing::ProcessOptions options;
    options.env["TAZMER_SIM_DEVICES"] = "2";
    options.env["TAZMER_SIM_HANG_DEVICE"] = "1:3";
    options.env["TAZMER_TEST_GPU_STALL_MS"] = "1500";
    // Run until the GPU is down, however long its launches take on this machine (the
    // allowance grows with them), then end it early with the summary.
    testing::ChildProcess child(testing::program_path("tazmer_gpu_oremill_sim"),
                                {"--benchmark", "600"}, options);
    ASSERT_TRUE(pump_until(
        {&child},
        [&] {
            return child.err().find("GPU 1 is down: no launch finished for ") != std::string::npos;
        },
        90s))
        << child.err();
    child.send_signal(SIGINT);
    const auto result = child.wait(20s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_TRUE(std::regex_search(
        result.out,
        std::regex(R"(GPU 1 \[[^\]]+\]: [^\n]*, down: no launch finished for [0-9]+ s\n)")))
        << result.out;
    EXPECT_THAT(result.out, HasSubstr("A GPU went down during the run"));
    const Summary summary = parse_summary(result.out);
    ASSERT_EQ(summary.gpu_rates.size(), 2u) << result.out;
    EXPECT_GT(summary.gpu_rates[0], 0);
}

TEST(EndToEndBenchmark, FirstInterruptEndsItEarlyWithTheSummary) {
    testing::ProcessOptions options;
    options.env["TAZMER_SIM_DEVICES"] = "1";
    testing::ChildProcess child(testing::program_path("tazmer_gpu_oremill_sim"),
                                {"--benchmark", "600"}, options);
    ASSERT_TRUE(pump_until(
        {&child}, [&] { return child.out().find("[5 s / 600 s]") != std::string::npos; }, 30s))
        << child.out();
    child.send_signal(SIGINT);
    const auto result = child.wait(20s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Benchmark summary over "));
    EXPECT_THAT(result.out, HasSubstr("Total: "));
}

}  // namespace
}  // namespace tazmer::e2e
