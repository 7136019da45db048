#include "common/search_lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "glog_capture.hpp"

namespace tazmer::engine {
namespace {

using ::testing::ElementsAre;

struct Fetched {
    bool batch;
    std::uint64_t hash_count;
};

Fetched fetch(SearchLifecycle& lifecycle) {
    std::vector<std::uint64_t> nonces;
    std::uint64_t hash_count = 7;
    const bool batch = lifecycle.fetch(nonces, hash_count);
    return {batch, hash_count};
}

// However a search ends, the caller sees its batches, then one marker, and learns why.
TEST(SearchLifecycleTest, EveryWayOfEndingGivesTheMarkerAndItsReason) {
    struct Case {
        const char* what;
        std::function<void(SearchLifecycle&)> loop;
        SearchEnd reason;
        std::string message;
    };
    const Case cases[] = {
        {"range searched",
         [](SearchLifecycle& l) {
             l.push(CompletedJob{false, {1}, 5});
         },
         SearchEnd::kRangeEnd, ""},
        {"failed", [](SearchLifecycle&) { throw std::runtime_error("launch refused"); },
         SearchEnd::kFailed, "launch refused"},
        {"device lost", [](SearchLifecycle&) { throw StickyDeviceError("device fell off"); },
         SearchEnd::kDeviceLost, "device fell off"},
        {"not even an exception", [](SearchLifecycle&) { throw 42; }, SearchEnd::kFailed,
         "unknown error"},
    };
    SearchLifecycle lifecycle("test device 3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::GlogCapture log;
        lifecycle.begin([] {}, [&] { c.loop(lifecycle); });
        Fetched f = fetch(lifecycle);
        if (c.reason == SearchEnd::kRangeEnd) {
            EXPECT_TRUE(f.batch);
            f = fetch(lifecycle);
        }
        EXPECT_FALSE(f.batch);
        EXPECT_EQ(f.hash_count, 0u);
        std::string message = "stale";
        EXPECT_EQ(lifecycle.last_end(&message), c.reason);
        EXPECT_EQ(message, c.message);
        if (c.reason == SearchEnd::kRangeEnd) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_THAT(log.lines(),
                        ElementsAre("E Search on test device 3 failed. Error:" + c.message));
        }
        lifecycle.stop();
    }
}

TEST(SearchLifecycleTest, StopEndsTheLoopAndIsReportedAsAStop) {
    SearchLifecycle lifecycle("d");
    lifecycle.begin([] {},
                    [&] {
                        while (lifecycle.running()) std::this_thread::yield();
                    });
    EXPECT_EQ(lifecycle.last_end(), SearchEnd::kNone);
    lifecycle.stop();
    EXPECT_FALSE(fetch(lifecycle).batch);
    EXPECT_EQ(lifecycle.last_end(), SearchEnd::kStopped);
}

// A failed start leaves no thread to end the search: begin ends it, so fetch, stop and
// the next begin return, and nothing of the earlier search is fetched.
TEST(SearchLifecycleTest, FailedStartEndsTheSearchAndRethrows) {
    SearchLifecycle lifecycle("d");
    lifecycle.begin([] {}, [&] { lifecycle.push(CompletedJob{false, {9}, 1}); });
    EXPECT_THROW(lifecycle.begin([] { throw StickyDeviceError("lost"); }, [] {}),
                 StickyDeviceError);
    EXPECT_FALSE(fetch(lifecycle).batch) << "a leftover of the earlier search came first";
    EXPECT_EQ(lifecycle.last_end(), SearchEnd::kDeviceLost);
    lifecycle.stop();

    lifecycle.begin([] {}, [] {});
    EXPECT_FALSE(fetch(lifecycle).batch);
    EXPECT_EQ(lifecycle.last_end(), SearchEnd::kRangeEnd);
}

TEST(SearchLifecycleTest, DestructionStopsARunningSearchBeforeReturning) {
    auto loop_ended = std::make_shared<std::atomic<bool>>(false);
    {
        SearchLifecycle lifecycle("d");
        lifecycle.begin([] {},
                        [&lifecycle, loop_ended] {
                            while (lifecycle.running()) std::this_thread::yield();
                            loop_ended->store(true);
                        });
    }
    EXPECT_TRUE(loop_ended->load());
}

TEST(SearchLifecycleTest, NonceAdvanceStopsAtTheTopOfTheSpace) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t first;
        std::uint64_t coverage;
        bool advanced;
        std::uint64_t next;
    };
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

}  // namespace
}  // namespace tazmer::engine
