#include "common/results_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tazmer::engine {
namespace {

using Nonces = std::vector<std::uint64_t>;

CompletedJob batch(Nonces nonces, std::uint64_t hash_count) {
    return CompletedJob{false, std::move(nonces), hash_count};
}
CompletedJob marker() {
    return CompletedJob{true, {}, 0};
}

struct Fetched {
    bool result;
    Nonces nonces;
    std::uint64_t hash_count;
};

Fetched fetch(ResultsQueue& queue) {
    Fetched out{false, {999}, 999};  // stale contents must be replaced
    out.result = queue.fetch(out.nonces, out.hash_count);
    return out;
}

TEST(ResultsQueueTest, BatchesMergeUntilFetchedAndTheMarkerStaysApart) {
    ResultsQueue queue;
    queue.push(batch({1, 2}, 100));
    queue.push(batch({}, 50));
    queue.push(batch({3}, 25));
    queue.push(marker());

    const Fetched merged = fetch(queue);
    EXPECT_TRUE(merged.result);
    EXPECT_EQ(merged.nonces, (Nonces{1, 2, 3}));
    EXPECT_EQ(merged.hash_count, 175u);

    const Fetched end = fetch(queue);
    EXPECT_FALSE(end.result);
    EXPECT_TRUE(end.nonces.empty());
    EXPECT_EQ(end.hash_count, 0u);
}

TEST(ResultsQueueTest, BatchAfterMarkerIsNotMergedIntoIt) {
    ResultsQueue queue;
    queue.push(marker());
    queue.push(batch({7}, 10));
    EXPECT_FALSE(fetch(queue).result);
    const Fetched next = fetch(queue);
    EXPECT_TRUE(next.result);
    EXPECT_EQ(next.nonces, (Nonces{7}));
}

TEST(ResultsQueueTest, FetchAfterFetchSeesOnlyNewerBatches) {
    ResultsQueue queue;
    queue.push(batch({1}, 10));
    EXPECT_EQ(fetch(queue).nonces, (Nonces{1}));
    queue.push(batch({2}, 20));
    const Fetched second = fetch(queue);
    EXPECT_EQ(second.nonces, (Nonces{2}));
    EXPECT_EQ(second.hash_count, 20u);
}

TEST(ResultsQueueTest, ClearDiscardsLeftoversIncludingTheMarker) {
    ResultsQueue queue;
    queue.push(batch({1}, 10));
    queue.push(marker());
    queue.clear();
    queue.push(batch({5}, 1));
    const Fetched next = fetch(queue);
    EXPECT_TRUE(next.result);
    EXPECT_EQ(next.nonces, (Nonces{5}));
    EXPECT_EQ(next.hash_count, 1u);
}

TEST(ResultsQueueTest, FetchBlocksUntilAPush) {
    ResultsQueue queue;
    auto fetched = std::async(std::launch::async, [&] { return fetch(queue); });
    EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    queue.push(batch({42}, 64));
    const Fetched got = fetched.get();
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.nonces, (Nonces{42}));
}

}  // namespace
}  // namespace tazmer::engine
