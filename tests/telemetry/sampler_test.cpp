/*
 * Tests TelemetrySampler. It owns a TelemetrySource and, after start(), reads it for a fixed list
 * of GPU addresses once per period on another thread. It keeps the latest Snapshot and passes each
 * one to a listener. ScriptedSource makes each read's figures predictable, and Samples lets a test
 * block until the listener has seen a given number of snapshots. The tests check sample numbering
 * and order, that stop() does not wait out the period, that a failing or short read still gives a
 * sample of the right size, and how the period is read from TAZMER_TEST_TELEMETRY_MS.
 */
#include "telemetry/sampler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tazmer::telemetry {
namespace {

using namespace std::chrono_literals;
using Clock = TelemetrySampler::Clock;

// A source whose n-th read reports n °C on every GPU it knows ("" it does not), and that
// can be told to throw or to answer with the wrong number of readings.
class ScriptedSource : public TelemetrySource {
  public:
    std::string_view name() const override { return "scripted"; }
    std::vector<GpuReading> read(const std::vector<std::string>& addresses) override {
        // The read is counted before any failure, so a throwing read still advances n. In the
        // failure test, reads 1, 2 (throws) and 3 (short) leave 3 °C in the first reading.
        int n = ++reads;
        if (throw_next.exchange(false)) throw std::runtime_error("sensor gone");
        std::vector<GpuReading> readings(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (!addresses[i].empty()) readings[i].temperature_celsius = n;
        }
        // Dropping the last reading makes the answer one shorter than the address list.
        if (short_answer.exchange(false)) readings.pop_back();
        return readings;
    }
    std::atomic<int> reads{0};
    std::atomic<bool> throw_next{false};
    std::atomic<bool> short_answer{false};
};

// Collects the listener's snapshots so a test waits for a number of samples.
class Samples {
  public:
    // The callback captures this, so the Samples object must outlive the sampler. The tests ensure
    // this by declaring it first. The lock makes appends from the sampler's thread visible to
    // wait_for.
    TelemetrySampler::Listener listener() {
        return [this](const TelemetrySampler::Snapshot& snapshot) {
            std::lock_guard lock(mutex_);
            seen_.push_back(snapshot);
            changed_.notify_all();
        };
    }
    std::vector<TelemetrySampler::Snapshot> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns a copy of everything seen so far, which may hold more than count snapshots if
        // the sampler ran ahead.
        changed_.wait(lock, [&] { return seen_.size() >= count; });
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TelemetrySampler::Snapshot> seen_;
};

TEST(TelemetrySamplerTest, PublishesEachSampleInGpuOrder) {
    auto source = std::make_unique<ScriptedSource>();
    ScriptedSource& scripted = *source;
    Samples samples;
    const Clock::time_point fixed = Clock::time_point{} + 12345s;
    // The clock function always returns the same time, so each snapshot's taken field can be
    // compared exactly. The empty middle address is a GPU with no address.
    TelemetrySampler sampler(std::move(source), {"0000:01:00.0", "", "0000:02:00.0"}, 10ms,
                             samples.listener(), [fixed] { return fixed; });

    // Before start() the snapshot already holds one empty reading per address, zero samples and no
    // time taken.
    TelemetrySampler::Snapshot before = sampler.snapshot();
    EXPECT_EQ(before.samples, 0u);
    EXPECT_FALSE(before.taken);
    ASSERT_EQ(before.readings.size(), 3u);
    EXPECT_TRUE(before.readings[0].empty());

    sampler.start();
    std::vector<TelemetrySampler::Snapshot> seen = samples.wait_for(3);
    sampler.stop();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].samples, i + 1);
        EXPECT_EQ(seen[i].taken, fixed);
        ASSERT_EQ(seen[i].readings.size(), 3u);
        EXPECT_EQ(seen[i].readings[0].temperature_celsius, double(i + 1));
        EXPECT_TRUE(seen[i].readings[1].empty());
        EXPECT_EQ(seen[i].readings[2].temperature_celsius, double(i + 1));
    }
    // Stopped: the snapshot is the last sample and no read follows.
    int reads = scripted.reads.load();
    // More samples may be taken between wait_for and stop, so the last snapshot is checked against
    // the source's own read count rather than against 3.
    TelemetrySampler::Snapshot last = sampler.snapshot();
    EXPECT_EQ(last.samples, static_cast<std::uint64_t>(reads));
    EXPECT_EQ(last.readings[0].temperature_celsius, double(reads));
}

TEST(TelemetrySamplerTest, StopDoesNotWaitOutThePeriod) {
    Samples samples;
    TelemetrySampler sampler(std::make_unique<ScriptedSource>(), {"0000:01:00.0"}, 1h,
                             samples.listener());
    sampler.start();
    samples.wait_for(1);
    // With an hour's period, a stop that waited for the next tick would hit the test's
    // time limit.
    sampler.stop();
    // Exactly one sample: the first is taken right after start rather than one period later, and
    // stop() ends the thread before a second one.
    EXPECT_EQ(sampler.snapshot().samples, 1u);
}

TEST(TelemetrySamplerTest, AFailedReadIsASampleWithoutFigures) {
    auto source = std::make_unique<ScriptedSource>();
    ScriptedSource& scripted = *source;
    // The listener throws on every sample, yet sample_once returns and stores the snapshot, so a
    // listener's exception does not block sampling.
    TelemetrySampler sampler(
        std::move(source), {"0000:01:00.0", "0000:02:00.0"}, 1h,
        [](const TelemetrySampler::Snapshot&) { throw std::runtime_error("a listener's fault"); });
    sampler.sample_once();
    EXPECT_EQ(sampler.snapshot().readings[1].temperature_celsius, 1.0);

    // A throwing read still counts as a sample, with every figure absent rather than the previous
    // values kept.
    scripted.throw_next = true;
    sampler.sample_once();
    TelemetrySampler::Snapshot failed = sampler.snapshot();
    EXPECT_EQ(failed.samples, 2u);
    ASSERT_EQ(failed.readings.size(), 2u);
    EXPECT_TRUE(failed.readings[0].empty());
    EXPECT_TRUE(failed.readings[1].empty());

    // A short answer keeps the readings it did return in their places, and the missing entry at
    // the end stays empty, so the snapshot keeps one reading per address.
    scripted.short_answer = true;
    sampler.sample_once();
    TelemetrySampler::Snapshot short_one = sampler.snapshot();
    ASSERT_EQ(short_one.readings.size(), 2u);
    EXPECT_EQ(short_one.readings[0].temperature_celsius, 3.0);
    EXPECT_TRUE(short_one.readings[1].empty());
}

TEST(TelemetrySamplerTest, ThePeriodIsFiveSecondsUnlessATestShortensIt) {
    ::unsetenv("TAZMER_TEST_TELEMETRY_MS");
    EXPECT_EQ(telemetry_period(), 5000ms);
    ::setenv("TAZMER_TEST_TELEMETRY_MS", "250", 1);
    EXPECT_EQ(telemetry_period(), 250ms);
    // Only a positive whole number of milliseconds is accepted. Anything else, including a unit
    // suffix, falls back to 5000 ms.
    for (const char* ignored : {"", "0", "-5", "12ms", "abc"}) {
        ::setenv("TAZMER_TEST_TELEMETRY_MS", ignored, 1);
        EXPECT_EQ(telemetry_period(), 5000ms) << ignored;
    }
    ::unsetenv("TAZMER_TEST_TELEMETRY_MS");
}

}  // namespace
}  // namespace tazmer::telemetry
