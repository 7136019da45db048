/*
 * Tests ResultsQueue. push appends a record, and fetch blocks until one is available. fetch then
 * returns the oldest record merged with the batches behind it that belong to the same search:
 * nonces are concatenated, and hash_count, launches and lost_hits are summed. Merging stops at a
 * finished marker or at a batch of another search, and clear empties the queue.
 */
#include "common/results_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tazmer::engine {
namespace {

using Nonces = std::vector<std::uint64_t>;

// launches is set to 1 so the tests can count how many batches a fetch merged.
CompletedJob batch(Nonces nonces, std::uint64_t hash_count, std::uint64_t search = 1) {
    CompletedJob job{false, std::move(nonces), hash_count, search};
    job.launches = 1;
    return job;
}
CompletedJob marker(std::uint64_t search = 1) {
    return CompletedJob{true, {}, 0, search};
}

TEST(ResultsQueueTest, BatchesOfOneSearchMergeUntilFetchedAndTheMarkerStaysApart) {
    ResultsQueue queue;
    queue.push(batch({1, 2}, 100));
    // A batch without hits still merges, adding its hashes and its lost hits.
    CompletedJob lossy = batch({}, 50);
    lossy.lost_hits = 3;
    lossy.launch_time_us = 900;
    queue.push(std::move(lossy));
    queue.push(batch({3}, 25));
    queue.push(marker());

    const CompletedJob merged = queue.fetch();
    EXPECT_FALSE(merged.finished);
    EXPECT_EQ(merged.nonces, (Nonces{1, 2, 3}));
    // 100 + 50 + 25 = 175 hashes over three launches; the marker pushed last is left for the next
    // fetch.
    EXPECT_EQ(merged.hash_count, 175u);
    EXPECT_EQ(merged.launches, 3u);
    EXPECT_EQ(merged.lost_hits, 3u);

    const CompletedJob end = queue.fetch();
    EXPECT_TRUE(end.finished);
    EXPECT_TRUE(end.nonces.empty());
    EXPECT_EQ(end.hash_count, 0u);
}

// A replaced search's last launches and the new search's first never share a record: the
// hits are checked against the job they were found for.
TEST(ResultsQueueTest, BatchesOfDifferentSearchesNeverMerge) {
    ResultsQueue queue;
    queue.push(batch({1}, 10, 1));
    // Search 1's batch cannot absorb the next one. The first fetch returns it alone, and the
    // second merges search 2's two batches into 20 + 30 = 50 hashes.
    queue.push(batch({2}, 20, 2));
    queue.push(batch({3}, 30, 2));
    const CompletedJob old = queue.fetch();
    EXPECT_EQ(old.search, 1u);
    EXPECT_EQ(old.nonces, (Nonces{1}));
    const CompletedJob current = queue.fetch();
    EXPECT_EQ(current.search, 2u);
    EXPECT_EQ(current.nonces, (Nonces{2, 3}));
    EXPECT_EQ(current.hash_count, 50u);
}

TEST(ResultsQueueTest, BatchAfterMarkerIsNotMergedIntoIt) {
    ResultsQueue queue;
    queue.push(marker());
    queue.push(batch({7}, 10));
    EXPECT_TRUE(queue.fetch().finished);
    const CompletedJob next = queue.fetch();
    EXPECT_FALSE(next.finished);
    EXPECT_EQ(next.nonces, (Nonces{7}));
}

TEST(ResultsQueueTest, FetchAfterFetchSeesOnlyNewerBatches) {
    ResultsQueue queue;
    queue.push(batch({1}, 10));
    EXPECT_EQ(queue.fetch().nonces, (Nonces{1}));
    queue.push(batch({2}, 20));
    const CompletedJob second = queue.fetch();
    EXPECT_EQ(second.nonces, (Nonces{2}));
    EXPECT_EQ(second.hash_count, 20u);
}

TEST(ResultsQueueTest, ClearDiscardsLeftoversIncludingTheMarker) {
    ResultsQueue queue;
    queue.push(batch({1}, 10));
    queue.push(marker());
    // The marker is cleared too, so the next fetch returns the new batch instead of a finished
    // record.
    queue.clear();
    queue.push(batch({5}, 1));
    const CompletedJob next = queue.fetch();
    EXPECT_FALSE(next.finished);
    EXPECT_EQ(next.nonces, (Nonces{5}));
    EXPECT_EQ(next.hash_count, 1u);
}

TEST(ResultsQueueTest, FetchBlocksUntilAPush) {
    ResultsQueue queue;
    auto fetched = std::async(std::launch::async, [&] { return queue.fetch(); });
    // After 50 ms on an empty queue, the fetch has still not returned.
    EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    queue.push(batch({42}, 64));
    const CompletedJob got = fetched.get();
    EXPECT_FALSE(got.finished);
    EXPECT_EQ(got.nonces, (Nonces{42}));
}

}  // namespace
}  // namespace tazmer::engine
