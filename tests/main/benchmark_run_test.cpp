// The benchmark keeps the GPUs' health rules: a GPU whose results keep failing the CPU
// check or whose launches stop finishing goes down, the summary says so and the status is
// 1. Hits stand beside the number its hashes lead one to expect.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "gpumining/fake_engine.hpp"
#include "main/benchmark.hpp"

namespace tazmer {
namespace {

using ::testing::HasSubstr;
namespace fake = testing::fake_engine;

struct Outcome {
    int status;
    std::string out;
};

Outcome benchmark(std::uint32_t seconds) {
    std::ostringstream out;
    const int status = run_benchmark(seconds, {}, out);
    fake::release_fetches();
    fake::end_hangs();
    EXPECT_TRUE(fake::wait_for_no_engines());
    return {status, out.str()};
}

// The line of `out` that starts with `prefix`, or "".
std::string line_of(const std::string& out, const std::string& prefix) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(prefix)) return line;
    }
    return "";
}

TEST(BenchmarkRun, AGpuThatGoesDownFailsTheRunAndTheSummarySaysWhy) {
    struct Case {
        const char* what;
        std::function<void()> script;  // for GPU 1
        const char* reason;
    };
    const Case cases[] = {
        {"results failing the CPU check",
         [] {
             // Against a random header, small nonces miss a target of one in 2^20.
             for (std::uint64_t nonce = 1; nonce <= 10; ++nonce) {
                 fake::push_batch(1, {true, {nonce}, 1000});
             }
         },
         "down: its results fail the CPU check"},
        {"a launch that never finishes",
         [] {
             testing::FakeBatch first{true, {}, 1000};
             first.launch_time_us = 1000;
             fake::push_batch(1, first);
             fake::hang(1, 1);
         },
         "down: no launch finished for 0 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset(2);
        c.script();
        fake::release_fetches();  // launches keep finishing, but for a hung one
        const Outcome run = benchmark(1);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_THAT(run.out, HasSubstr("GPU 1 [Fake GPU 1]: "));
        EXPECT_THAT(run.out, HasSubstr(c.reason)) << run.out;
        EXPECT_THAT(run.out, HasSubstr("A GPU went down during the run")) << run.out;
        EXPECT_THAT(line_of(run.out, "GPU 0 ["), ::testing::EndsWith("failed the CPU check 0"))
            << "GPU 0 was taken down with GPU 1";
    }
}

TEST(BenchmarkRun, HitsStandBesideTheCountExpectedFromTheHashes) {
    fake::reset(1);
    // 2^21 nonces at one hit in 2^20: two expected.
    fake::push_batch(0, {true, {}, std::uint64_t{1} << 21});
    fake::release_fetches();
    const Outcome run = benchmark(1);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr(", hits 0 (expected 2.0), failed the CPU check 0\n")) << run.out;
    EXPECT_THAT(run.out, HasSubstr("Total: ")) << run.out;
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("went down"))) << run.out;
}

}  // namespace
}  // namespace tazmer
