/*
 * Tests SearchLifecycle and the launch helpers beside it. stage() uploads a header tail and a
 * target as the job. begin() numbers a search from 1 and runs its loop on a search thread; the
 * loop takes slices from next_launch() and pushes one record per launch. fetch() hands those
 * records to the caller, followed by one finished marker per search whose cause last_end()
 * reports. The later tests check the pure pieces: slicing at the range end and at 2^64,
 * launch_record's filtering of hits, hit_store_capacity and LaunchSizer.
 */
#include "common/search_lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/launch_sizer.hpp"
#include "glog_capture.hpp"

namespace tazmer::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
// The largest nonce, 2^64 - 1; used as an exclusive range end, it lets a range reach the top of
// the space.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// Every target byte is 0xFF except the first, so head alone sets how many digests fall at or below
// the target; 0xFF lets every digest through, as the capacity cases show.
std::array<std::uint8_t, kTargetBytes> target_of(std::uint8_t head) {
    std::array<std::uint8_t, kTargetBytes> target{};
    target.fill(0xFF);
    target[0] = head;
    return target;
}

// The tail length is what report_launches records as a hit, so tests can tell which staged job a
// launch was made with.
void stage(SearchLifecycle& lifecycle, std::uint32_t tail_len, std::uint8_t fill = 7) {
    const std::vector<std::uint8_t> tail(tail_len, fill);
    const auto target = target_of(0x10);
    lifecycle.stage(tail.data(), tail_len, target.data());
}

// An engine's launch loop in miniature: takes launches of `coverage` and reports each one
// at once, with the tail length of the job it was queued with as its only hit.
void report_launches(SearchLifecycle& lifecycle, std::uint64_t coverage) {
    // next_launch yields nothing once the current search has no nonces left or has been stopped;
    // each slice carries its search number and its job.
    while (auto slice = lifecycle.next_launch(coverage)) {
        // With no hit store and zero found, the record holds only the slice's hash count and one
        // launch.
        CompletedJob record = launch_record(*slice, nullptr, 0, kMinHitStore);
        record.nonces.push_back(slice->job->tail_len);
        lifecycle.push(std::move(record));
    }
}

// The records up to and including the next marker, each search's batches summed into one
// (how many arrive before a fetch merges them is up to timing).
std::vector<CompletedJob> fetch_until_marker(SearchLifecycle& lifecycle) {
    std::vector<CompletedJob> out;
    for (;;) {
        CompletedJob job = lifecycle.fetch();
        // Only batches of the same search are summed; a marker or a new search number starts a new
        // entry, and the loop ends after the marker is appended.
        if (!job.finished && !out.empty() && out.back().search == job.search) {
            CompletedJob& sum = out.back();
            sum.hash_count += job.hash_count;
            sum.launches += job.launches;
            sum.nonces.insert(sum.nonces.end(), job.nonces.begin(), job.nonces.end());
            continue;
        }
        const bool finished = job.finished;
        out.push_back(std::move(job));
        if (finished) return out;
    }
}

// However a search ends, the caller sees its records, then one marker carrying the search's
// number, and learns why.
TEST(SearchLifecycleTest, EveryWayOfEndingGivesTheMarkerAndItsReason) {
    struct Case {
        const char* what;
        std::function<void(SearchLifecycle&)> loop;
        tazmer_search_end reason;
        std::string message;
    };
    const Case cases[] = {
        {"range searched", [](SearchLifecycle& l) { report_launches(l, 64); },
         TAZMER_SEARCH_RANGE_END, ""},
        {"failed", [](SearchLifecycle&) { throw std::runtime_error("launch refused"); },
         TAZMER_SEARCH_FAILED, "launch refused"},
        {"device lost", [](SearchLifecycle&) { throw StickyDeviceError("device fell off"); },
         TAZMER_SEARCH_DEVICE_LOST, "device fell off"},
        {"not even an exception", [](SearchLifecycle&) { throw 42; }, TAZMER_SEARCH_FAILED,
         "unknown error"},
    };
    SearchLifecycle lifecycle("test device 3");
    stage(lifecycle, 172);
    std::uint64_t expected_search = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::GlogCapture log;
        // The same lifecycle serves all four cases, so search numbers run from 1 to 4, with stop()
        // between cases.
        const std::uint64_t search = lifecycle.begin(100, 200, [&] { c.loop(lifecycle); });
        EXPECT_EQ(search, ++expected_search);
        const std::vector<CompletedJob> records = fetch_until_marker(lifecycle);
        // The range 100..200 with 64-nonce launches takes slices of 64 and 36: one merged record
        // of 100 hashes and 2 launches, then the marker. The throwing loops take no launch, so
        // they give only the marker.
        ASSERT_EQ(records.size(), c.reason == TAZMER_SEARCH_RANGE_END ? 2u : 1u);
        if (c.reason == TAZMER_SEARCH_RANGE_END) {
            EXPECT_FALSE(records[0].finished);
            EXPECT_EQ(records[0].search, search);
            EXPECT_EQ(records[0].hash_count, 100u);
            EXPECT_EQ(records[0].launches, 2u);
        }
        const CompletedJob& fetched = records.back();
        EXPECT_TRUE(fetched.finished);
        EXPECT_EQ(fetched.search, search);
        EXPECT_EQ(fetched.hash_count, 0u);
        // Preset so the check shows that last_end overwrites the message, clearing it to empty
        // when the range simply ran out.
        std::string message = "stale";
        EXPECT_EQ(lifecycle.last_end(&message), c.reason);
        EXPECT_EQ(message, c.message);
        if (c.reason == TAZMER_SEARCH_RANGE_END) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            // A failure is logged once at error severity and names the device given to the
            // constructor; the message follows Error: with no space.
            EXPECT_THAT(log.lines(),
                        ElementsAre("E Search on test device 3 failed. Error:" + c.message));
        }
        lifecycle.stop();
    }
}

// stop() takes no further launch, but the launches already queued are collected and
// reported before the marker; it returns once the search thread has completed.
TEST(SearchLifecycleTest, StopDrainsTheQueuedLaunchesBeforeTheMarker) {
    SearchLifecycle lifecycle("d");
    stage(lifecycle, 172);
    std::atomic<int> taken_after_stop{0};
    std::promise<void> two_queued;
    // A range too large to run out, so this search can only end through stop().
    lifecycle.begin(0, kTop, [&] {
        std::vector<LaunchSlice> queued;
        queued.push_back(*lifecycle.next_launch(1000));
        queued.push_back(*lifecycle.next_launch(1000));
        two_queued.set_value();
        while (lifecycle.running()) std::this_thread::yield();
        if (lifecycle.next_launch(1000)) ++taken_after_stop;
        for (const LaunchSlice& slice : queued) {
            lifecycle.push(launch_record(slice, nullptr, 0, kMinHitStore));
        }
    });
    two_queued.get_future().wait();
    EXPECT_EQ(lifecycle.last_end(), TAZMER_SEARCH_NOT_ENDED);
    // stop() returns only after the loop has pushed both records, so the counter and the two
    // fetches below see the loop's final state.
    lifecycle.stop();
    EXPECT_EQ(taken_after_stop.load(), 0);
    const CompletedJob drained = lifecycle.fetch();
    EXPECT_FALSE(drained.finished);
    // Two queued launches of 1000 nonces each give 2000 hashes in one merged record before the
    // marker.
    EXPECT_EQ(drained.hash_count, 2000u);
    EXPECT_EQ(drained.launches, 2u);
    const CompletedJob marker = lifecycle.fetch();
    EXPECT_TRUE(marker.finished);
    EXPECT_EQ(marker.search, 1u);
    EXPECT_EQ(lifecycle.last_end(), TAZMER_SEARCH_STOPPED);
}

// A new search replaces the running one on the same thread: the old search's launch already
// taken is reported under its number with its job, the new one's launches follow with the
// new job, and only the new search gets a marker.
TEST(SearchLifecycleTest, ANewSearchSwitchesTheRunningThreadWithoutLosingTheOldLaunches) {
    SearchLifecycle lifecycle("d");
    stage(lifecycle, 100);
    std::promise<void> first_taken;
    std::promise<void> switched;
    std::shared_future<void> switched_future = switched.get_future().share();
    // Over [0, 2^64 - 1) the first search cannot run out while the loop waits for the switch.
    const std::uint64_t first = lifecycle.begin(0, kTop, [&] {
        auto slice = lifecycle.next_launch(100);
        first_taken.set_value();
        switched_future.wait();
        // This slice was taken under search 1 with the 100-byte tail, and it is reported that way
        // even though search 2 has begun.
        CompletedJob record = launch_record(*slice, nullptr, 0, kMinHitStore);
        record.nonces.push_back(slice->job->tail_len);
        lifecycle.push(std::move(record));
        // The loop then carries on with the new search's slices, which carry the 172-byte job.
        report_launches(lifecycle, 100);
    });
    first_taken.get_future().wait();
    stage(lifecycle, 172);
    // begin() hands the new range to the thread already running; this loop would fail the test if
    // a second thread were started.
    const std::uint64_t second = lifecycle.begin(5000, 5150, [] { FAIL() << "a second thread"; });
    switched.set_value();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    const std::vector<CompletedJob> records = fetch_until_marker(lifecycle);
    // The old search's record, then the new search's record, then the single marker of search 2.
    ASSERT_EQ(records.size(), 3u);
    const CompletedJob& old = records[0];
    EXPECT_EQ(old.search, first);
    EXPECT_EQ(old.hash_count, 100u);
    EXPECT_EQ(old.nonces, std::vector<std::uint64_t>{100});
    const CompletedJob& current = records[1];
    EXPECT_EQ(current.search, second);
    EXPECT_EQ(current.hash_count, 150u);  // 100 + the last 50 inside the range
    EXPECT_EQ(current.nonces, (std::vector<std::uint64_t>{172, 172}));
    const CompletedJob& marker = records[2];
    EXPECT_TRUE(marker.finished);
    EXPECT_EQ(marker.search, second);
    EXPECT_EQ(lifecycle.last_end(), TAZMER_SEARCH_RANGE_END);
}

// A refused upload leaves no job, even after a good one: the next search fails at once
// with the reason, its marker (search 0) comes first, and a good upload mends it.
TEST(SearchLifecycleTest, ARefusedUploadLeavesNoJobAndTheNextSearchFailsWithTheReason) {
    const auto target = target_of(0x10);
    const std::vector<std::uint8_t> tail(kMaxTailBytes + 1, 1);
    struct Case {
        const char* what;
        const std::uint8_t* data;
        std::uint32_t len;
        const std::uint8_t* target;
        const char* reason;
    };
    const Case cases[] = {
        {"tail too long", tail.data(), kMaxTailBytes + 1, target.data(),
         "header tail of 1017 bytes exceeds the 1016 bytes the kernel hashes"},
        {"no tail bytes", nullptr, 10, target.data(), "no header tail bytes given"},
        {"no target", tail.data(), 10, nullptr, "no target given"},
    };
    SearchLifecycle lifecycle("d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good job is staged first, so each case shows that a refused upload discards it.
        stage(lifecycle, 172);
        EXPECT_THROW(lifecycle.stage(c.data, c.len, c.target), std::invalid_argument);
        try {
            // begin() throws instead of starting the loop; the error text is a fixed prefix
            // followed by the upload's reason.
            lifecycle.begin(0, 100, [] { FAIL() << "searched without a job"; });
            ADD_FAILURE() << "the search started";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("no job to search: ") + c.reason);
        }
        // The failed begin still queues a finished marker numbered 0 and sets last_end to failed.
        const CompletedJob marker = lifecycle.fetch();
        EXPECT_TRUE(marker.finished);
        EXPECT_EQ(marker.search, 0u);
        std::string message;
        EXPECT_EQ(lifecycle.last_end(&message), TAZMER_SEARCH_FAILED);
        EXPECT_THAT(message, HasSubstr(c.reason));
    }
    // A valid upload lets the next search run: [0, 100) in one launch of 100 gives one record and
    // then the range-end marker.
    stage(lifecycle, 172);
    lifecycle.begin(0, 100, [&] { report_launches(lifecycle, 100); });
    EXPECT_EQ(lifecycle.fetch().hash_count, 100u);
    EXPECT_TRUE(lifecycle.fetch().finished);
    EXPECT_EQ(lifecycle.last_end(), TAZMER_SEARCH_RANGE_END);
}

TEST(SearchLifecycleTest, DestructionStopsARunningSearchBeforeReturning) {
    // Captured by value as a shared_ptr, so the flag stays alive for the check after the scope
    // regardless of the lambda's other captures.
    auto loop_ended = std::make_shared<std::atomic<bool>>(false);
    {
        SearchLifecycle lifecycle("d");
        stage(lifecycle, 172);
        lifecycle.begin(0, kTop, [&lifecycle, loop_ended] {
            while (lifecycle.running()) std::this_thread::yield();
            loop_ended->store(true);
        });
    }
    // True only if the destructor stopped the search and waited for the loop to return.
    EXPECT_TRUE(loop_ended->load());
}

// Launch slices: never past the range's end, never wrapping past 2^64.
TEST(SearchLifecycleTest, SlicesStopAtTheRangeEndAndAtTheTopOfTheSpace) {
    struct Case {
        std::uint64_t start, end, coverage;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;  // first, count
    };
    // In [0, 250) with coverage 100, the last slice is cut to the 50 left. Near the top, [2^64 -
    // 151, 2^64 - 1) gives 100 and then 50 rather than a slice wrapping to 0. An empty range gives
    // no slice.
    const Case cases[] = {
        {0, 250, 100, {{0, 100}, {100, 100}, {200, 50}}},
        {kTop - 150, kTop, 100, {{kTop - 150, 100}, {kTop - 50, 50}}},
        // The nonce 2^64 - 1 itself lies outside every range (ends are exclusive).
        {kTop - 99, kTop, 100, {{kTop - 99, 99}}},
        {kTop - 100, kTop, 100, {{kTop - 100, 100}}},
        {7, 7, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        SearchLifecycle lifecycle("d");
        stage(lifecycle, 172);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        lifecycle.begin(c.start, c.end, [&] {
            while (auto slice = lifecycle.next_launch(c.coverage)) {
                seen.emplace_back(slice->first, slice->count);
            }
        });
        // The marker follows the loop's return, so once it is fetched, seen holds every slice the
        // loop took.
        EXPECT_TRUE(lifecycle.fetch().finished);
        EXPECT_EQ(seen, c.slices);
    }
}

TEST(SearchLifecycleTest, NonceAdvanceStopsAtTheTopOfTheSpace) {
    struct Case {
        std::uint64_t first;
        std::uint64_t coverage;
        bool advanced;
        std::uint64_t next;
    };
    // kTop - 100 plus 100 lands exactly on kTop and is allowed. kTop - 99 plus 100 would pass it,
    // so the call returns false and leaves first unchanged.
    const Case cases[] = {
        {0, 100, true, 100},
        {kTop - 100, 100, true, kTop},
        {kTop - 99, 100, false, kTop - 99},
        {kTop, 1, false, kTop},
    };
    for (const Case& c : cases) {
        std::uint64_t first = c.first;
        EXPECT_EQ(advance_nonce(first, c.coverage), c.advanced) << c.first;
        EXPECT_EQ(first, c.next);
    }
}

// A launch's record keeps only the hits inside its slice: the last launch of a range hashes
// past the range's end (into the next GPU's range), and past 2^64 its nonces wrap to 0.
TEST(LaunchRecordTest, KeepsOnlyHitsInsideTheSliceAndCountsWhatTheStoreLost) {
    struct Case {
        const char* what;
        LaunchSlice slice;
        std::vector<std::uint64_t> store;
        std::uint32_t found;
        std::uint32_t capacity;
        std::vector<std::uint64_t> kept;
        std::uint32_t lost;
    };
    // Slices are {search, job, first, count}. In the wrap case the slice covers kTop - 9 to kTop -
    // 1, so kTop itself and the wrapped 0 and 5 are dropped. With capacity 3 and 10 found, 7 hits
    // are lost. With 5 found and the slice [0, 2), only 1 of the stored 1, 2, 3 is kept.
    const Case cases[] = {
        {"inside", {3, nullptr, 1000, 100}, {1000, 1050, 1099}, 3, 8, {1000, 1050, 1099}, 0},
        {"past the range end",
         {3, nullptr, 1000, 60},
         {1000, 1059, 1060, 1099},
         4,
         8,
         {1000, 1059},
         0},
        {"wrapped past 2^64",
         {3, nullptr, kTop - 9, 9},
         {kTop - 9, kTop - 1, kTop, 0, 5},
         5,
         8,
         {kTop - 9, kTop - 1},
         0},
        {"store overflowed", {3, nullptr, 0, 100}, {1, 2, 3}, 10, 3, {1, 2, 3}, 7},
        {"overflowed and outside", {3, nullptr, 0, 2}, {1, 2, 3}, 5, 3, {1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CompletedJob record = launch_record(c.slice, c.store.data(), c.found, c.capacity);
        EXPECT_FALSE(record.finished);
        EXPECT_EQ(record.search, 3u);
        EXPECT_EQ(record.nonces, c.kept);
        // hash_count is the slice's count, however many hits were kept or lost.
        EXPECT_EQ(record.hash_count, c.slice.count);
        EXPECT_EQ(record.lost_hits, c.lost);
        EXPECT_EQ(record.store_capacity, c.capacity);
        EXPECT_EQ(record.launches, 1u);
    }
}

TEST(HitStoreCapacityTest, FourTimesTheExpectedHitsAbove1024WithinTheBounds) {
    struct Case {
        std::uint64_t coverage;
        std::uint8_t head;  // the target's first byte, the rest 0xFF
        std::uint32_t capacity;
    };
    // Capacity is 1024 plus four times the expected hits, clamped to [kMinHitStore, kMaxHitStore].
    // 2^20 nonces at one hit in 256 expect 4096, giving 1024 + 16384 = 17408. 2^16 nonces expect
    // 256, giving 2048. Zero coverage leaves 1024.
    const Case cases[] = {
        {1u << 20, 0x00, 1024 + 4 * 4096},             // one hit in 2^8: 4096 expected
        {1u << 20, 0xFF, kMaxHitStore},                // every nonce a hit
        {std::uint64_t{1} << 40, 0x00, kMaxHitStore},  // capped
        {1u << 16, 0x00, 1024 + 4 * 256},
        {0, 0xFF, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coverage);
        const std::uint32_t capacity = hit_store_capacity(c.coverage, target_of(c.head));
        EXPECT_EQ(capacity, c.capacity);
        EXPECT_GE(capacity, kMinHitStore);
        EXPECT_LE(capacity, kMaxHitStore);
    }
}

// Launch sizes follow the measured rate towards the target time, at most doubling or halving
// per measurement, within [1, max] units.
TEST(LaunchSizerTest, GrowsAndShrinksTowardsTheTargetWithinBounds) {
    using std::chrono::microseconds;
    struct Step {
        std::uint64_t nonces;
        std::int64_t us;
        std::uint64_t units;  // after the measurement
    };
    struct Case {
        const char* what;
        std::uint64_t max_units;
        std::uint64_t initial;
        std::vector<Step> steps;
    };
    // Unit 1000 nonces, target 40 ms.
    const Case cases[] = {
        {"fast device grows, doubling at most",
         64,
         1,
         {{1000, 1000, 2}, {2000, 2000, 4}, {4000, 4000, 8}}},
        {"growth stops at the maximum", 5, 4, {{4000, 1000, 5}, {5000, 1000, 5}}},
        {"slow device shrinks, halving at most", 64, 32, {{32000, 320000, 16}, {16000, 160000, 8}}},
        {"never below one unit", 64, 1, {{1000, 1000000, 1}}},
        {"on target stays", 64, 10, {{10000, 40000, 10}}},
        {"no nonces: no measurement", 64, 3, {{0, 5, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The measured rate times the 40 ms target gives the wanted units, clamped to between half
        // and double the current count and to [1, max_units]. 1000 nonces in 1 ms want 40 units
        // but only grow to 2. 32000 nonces in 320 ms want 4 but only shrink to 16. 1000 nonces in
        // 1 s want 0.04 and stay at 1.
        LaunchSizer sizer(1000, c.max_units, c.initial, microseconds(40'000));
        EXPECT_EQ(sizer.expected_launch_time(), microseconds(40'000)) << "unmeasured";
        for (const Step& step : c.steps) {
            sizer.record(step.nonces, microseconds(step.us));
            EXPECT_EQ(sizer.unit_count(), step.units);
            EXPECT_EQ(sizer.coverage(), step.units * 1000);
        }
    }
    LaunchSizer measured(1000, 64, 10, microseconds(40'000));
    // 10000 nonces in 20 ms is 0.5 per µs, so 40 ms wants 20 units, and 20 units of 1000 at that
    // rate again predict 40 ms.
    measured.record(10'000, microseconds(20'000));
    EXPECT_EQ(measured.unit_count(), 20u);
    EXPECT_EQ(measured.expected_launch_time(), microseconds(40'000));
    // A zero first argument is refused with invalid_argument.
    EXPECT_THROW(LaunchSizer(0, 1), std::invalid_argument);
}

}  // namespace
}  // namespace tazmer::engine
