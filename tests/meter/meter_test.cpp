/*
 * Exercises the hash-rate meter from its pure helpers (rate_per_second, RollingAverage,
 * Meter::format) up to a whole Meter and its own task. MeterTest starts the meter's task once,
 * then drives it by hand: add counts hashes, and sample turns the count into a rate over the span
 * between the stored time point and a new one, moving that stored point forward only when a sample
 * is taken. Rates are read back through get_rate_5s and get_rate_1m, and stop ends counting. The
 * last test runs the task in an io_context to check how it starts and stops.
 */
#include "meter/meter.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <limits>

#include "support/log_capture.hpp"

namespace tazmer::meter {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The rate is taken per whole millisecond first and then multiplied by 1000, so the remainder is
// lost: 1,234,567 over 1001 ms is 1233 per ms, giving 1,233,000, and 999 over 1000 ms is 0.
TEST(RatePerSecondTest, DividesBeforeScalingAndSkipsUnmeasurableSpans) {
    const Clock::time_point t0{std::chrono::seconds(100)};
    struct Case {
        std::uint64_t hashes;
        Clock::duration span;
        std::optional<std::uint64_t> rate;
    };
    // Spans under one millisecond, and negative ones, give no rate at all. The maximum count over
    // 1 ms expects the maximum back rather than a wrapped product.
    const Case cases[] = {
        {2'000'000, milliseconds(1000), 2'000'000},
        {999, milliseconds(1000), 0},
        {1'234'567, milliseconds(1001), 1'233'000},
        {1'234'567, microseconds(1'001'999), 1'233'000},  // whole milliseconds, rounded down
        {5, microseconds(999), std::nullopt},
        {5, -milliseconds(1), std::nullopt},
        {std::numeric_limits<std::uint64_t>::max(), milliseconds(1),
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rate_per_second(c.hashes, t0, t0 + c.span), c.rate)
            << c.hashes << " over " << c.span.count() << " ns";
    }
}

TEST(RollingAverageTest, AveragesTheNewestSamplesOfItsWindow) {
    RollingAverage<8> five_seconds;
    RollingAverage<64> one_minute;
    // An empty window reports 0.0 rather than dividing by zero.
    EXPECT_EQ(five_seconds.average(), 0.0);
    for (int i = 1; i <= 10; ++i) {
        five_seconds.push(i * 1000.0);
        one_minute.push(i * 1000.0);
    }
    // After ten pushes the 8-slot window holds only 3000..10000, while the 64-slot window still
    // holds all ten samples.
    EXPECT_DOUBLE_EQ(five_seconds.average(), 6500.0);  // mean of 3..10
    EXPECT_DOUBLE_EQ(one_minute.average(), 5500.0);    // mean of 1..10
    // A zero counts as a sample: it pushes out 3000 and still counts in the divisor, so the mean
    // is 49000 / 8 = 6125.
    five_seconds.push(0.0);
    EXPECT_TRUE(five_seconds.has_samples());
    EXPECT_DOUBLE_EQ(five_seconds.average(), (4 + 5 + 6 + 7 + 8 + 9 + 10) * 1000.0 / 8);
}

TEST(MeterFormatTest, ChoosesTheUnitBeforeRounding) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.00 H/s"},
        {999.999, "1000.00 H/s"},
        {1'000, "1.00 KH/s"},
        {1'500, "1.50 KH/s"},
        {999'999.9, "1000.00 KH/s"},
        {2'000'000, "2.00 MH/s"},
        {123'456'789'012, "123.46 GH/s"},
        {4.2e12, "4.20 TH/s"},
        {1e15, "1.00 PH/s"},
        {5e18, "5000.00 PH/s"},
        // Exact binary ties go to the even digit.
        {0.125, "0.12 H/s"},
        {0.375, "0.38 H/s"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(Meter::format(rate), text) << rate;
}

// A meter whose task runs but never ticks again: the test drives the sampling itself.
class MeterTest : public ::testing::Test {
  protected:
    // The started flag, captured by reference, ends the run_one loop as soon as start returns,
    // leaving the meter's task suspended in context_.
    void SetUp() override {
        bool started = false;
        asio::co_spawn(
            context_,
            [&]() -> asio::awaitable<void> {
                co_await meter_->start();
                started = true;
            },
            asio::detached);
        while (!started) context_.run_one();
    }

    asio::io_context context_;
    std::shared_ptr<Meter> meter_ = Meter::create();
    // This is the baseline passed to each sample. Tests read it back to see whether a sample moved
    // it.
    Clock::time_point last_{std::chrono::seconds(50)};
};

TEST_F(MeterTest, RatesAreZeroBeforeTheFirstSample) {
    EXPECT_EQ(Meter::format(meter_->get_rate_5s()), "0.00 H/s");
    EXPECT_EQ(Meter::format(meter_->get_rate_1m()), "0.00 H/s");
}

// These are the RollingAverage figures scaled by a million: each second of i million hashes is one
// sample.
TEST_F(MeterTest, SamplesFeedBothWindows) {
    for (int i = 1; i <= 10; ++i) {
        meter_->add(i * 1'000'000);
        ASSERT_TRUE(meter_->sample(last_, last_ + std::chrono::seconds(1)));
    }
    EXPECT_DOUBLE_EQ(meter_->get_rate_5s(), 6'500'000.0);
    EXPECT_DOUBLE_EQ(meter_->get_rate_1m(), 5'500'000.0);
    EXPECT_EQ(Meter::format(meter_->get_rate_5s()), "6.50 MH/s");
}

// 6000 hashes over a 3 s gap make one sample of 2000/s, not three samples.
TEST_F(MeterTest, BackToBackTicksCoverTheDelayOnceAndSkipTheRest) {
    const Clock::time_point start = last_;
    meter_->add(6'000);
    ASSERT_TRUE(meter_->sample(last_, start + std::chrono::seconds(3)));
    EXPECT_EQ(meter_->get_rate_5s(), 2'000.0);
    EXPECT_EQ(last_, start + std::chrono::seconds(3));

    // A tick right behind: no sample, its count is dropped and the baseline stays.
    meter_->add(500);
    // 400 µs is under the one-millisecond floor, so sample returns false and the baseline stays at
    // start + 3 s.
    EXPECT_FALSE(meter_->sample(last_, last_ + microseconds(400)));
    EXPECT_EQ(last_, start + std::chrono::seconds(3));
    // A clock reading from the past is skipped the same way.
    EXPECT_FALSE(meter_->sample(last_, start));

    // The 500 were dropped: 7000 over 1 s averages with 2000 to give 4500, whereas keeping them
    // would give 4750.
    meter_->add(7'000);
    ASSERT_TRUE(meter_->sample(last_, last_ + std::chrono::seconds(1)));
    EXPECT_DOUBLE_EQ(meter_->get_rate_5s(), (2'000.0 + 7'000.0) / 2);
}

TEST_F(MeterTest, StopDropsTheCountAndIgnoresLaterCounts) {
    meter_->add(10'000);
    meter_->stop();
    meter_->add(10'000);
    meter_->stop();  // a second stop changes nothing
    // After stop, a sample is still taken, but it records zero because the count was dropped.
    ASSERT_TRUE(meter_->sample(last_, last_ + std::chrono::seconds(1)));
    EXPECT_EQ(meter_->get_rate_5s(), 0.0);
    EXPECT_FALSE(meter_->running());
}

// run_for returns early only once every handler has finished. stopped() then shows that the task
// ended, and a single "Meter stop." line shows that only one task ran.
TEST(MeterTaskTest, StartingTwiceRunsOneTaskThatEndsAtTheTickAfterStop) {
    auto& log = testing::LogCapture::instance();
    log.clear();
    asio::io_context context;
    auto meter = Meter::create();
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await meter->start();
            co_await meter->start();
            meter->stop();
        },
        asio::detached);
    // Returns once every task has ended; a task that never ends would hit the bound.
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(context.stopped());
    auto stops = log.matching("Meter stop.");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].level, spdlog::level::debug);
    EXPECT_EQ(stops[0].target, "tazmer_oremill::meter");
}

}  // namespace
}  // namespace tazmer::meter
