// The job table and the routing of found nonces, without a Miner: which nonces reach the
// CPU check and the pool, and which are counted as dropped for what reason.

#include "miner/share_routing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <tuple>

#include "miner/job_table.hpp"

namespace tazmer::miner {
namespace {

using ::testing::ElementsAre;

const std::array<std::uint8_t, 32> kTarget{0x00, 0xff};

TEST(JobTable, NumbersJobsFromOneAndForgetsThemAfterItsCapacity) {
    JobTable jobs(4);
    const auto first = jobs.add(7, 100, {1, 2, 3}, kTarget);
    EXPECT_EQ(first->number, 1u);
    EXPECT_EQ(first->session, 7u);
    EXPECT_EQ(first->mining_request_id, 100u);
    EXPECT_EQ(jobs.find(1), first);
    EXPECT_EQ(jobs.find(0), nullptr) << "0 is never a job";
    EXPECT_EQ(jobs.find(2), nullptr) << "not given yet";
    EXPECT_EQ(jobs.find(5), nullptr) << "the slot of job 1, another number";

    for (std::uint32_t id = 101; id <= 104; ++id) jobs.add(7, id, {}, kTarget);
    EXPECT_EQ(jobs.find(1), nullptr) << "four newer jobs took its place";
    for (std::uint32_t number = 2; number <= 5; ++number) {
        ASSERT_NE(jobs.find(number), nullptr) << number;
        EXPECT_EQ(jobs.find(number)->mining_request_id, 99 + number);
    }
}

TEST(ShareRouting, OnlyKnownJobsOfTheLiveConnectionGoToTheCheck) {
    JobTable jobs(4);
    const auto live = jobs.add(2, 10, {}, kTarget);     // job 1, the live connection
    const auto earlier = jobs.add(1, 10, {}, kTarget);  // job 2, the same id, an ended one
    const auto offline = jobs.add(0, 11, {}, kTarget);  // job 3, came with no connection
    using Found = gpumining::GpuMiner::WorkerFound;
    std::vector<Found> found = {
        {0, {{5, 6}, live->number}},  {1, {{7}, earlier->number}}, {1, {{8, 9, 10}, 99}},
        {0, {{11}, offline->number}}, {1, {{12}, live->number}},
    };
    const RoutedFound routed = route_found(std::move(found), jobs, 2);
    ASSERT_EQ(routed.to_check.size(), 2u);
    EXPECT_EQ(routed.to_check[0].job, live);
    EXPECT_EQ(routed.to_check[0].worker, 0u);
    EXPECT_THAT(routed.to_check[0].nonces, ElementsAre(5, 6));
    EXPECT_EQ(routed.to_check[1].worker, 1u);
    EXPECT_THAT(routed.to_check[1].nonces, ElementsAre(12));
    EXPECT_EQ(routed.unknown_job, 3u);
    EXPECT_EQ(routed.earlier_connection, 2u);

    // Between connections nothing is live: every known job's nonces are an earlier one's.
    const RoutedFound between = route_found({{0, {{1}, live->number}}}, jobs, 0);
    EXPECT_TRUE(between.to_check.empty());
    EXPECT_EQ(between.earlier_connection, 1u);
}

class ScriptedPool final : public PoolLink {
  public:
    std::deque<SubmitOutcome> outcomes;
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::string>> submitted;

    bool connected() const override { return true; }
    std::uint64_t session() const override { return 3; }
    asio::awaitable<void> start() override { co_return; }
    asio::awaitable<void> stop() override { co_return; }
    SubmitOutcome try_submit(std::uint64_t session, std::uint32_t mining_request_id,
                             std::string randomness) override {
        submitted.emplace_back(session, mining_request_id, std::move(randomness));
        const SubmitOutcome outcome = outcomes.front();
        outcomes.pop_front();
        return outcome;
    }
    std::size_t queue_limit() const override { return 8; }
};

TEST(ShareRouting, EachPassedNonceIsSubmittedOnItsJobsConnectionAndCountedByOutcome) {
    ScriptedPool pool;
    pool.outcomes = {SubmitOutcome::kQueued, SubmitOutcome::kQueueFull, SubmitOutcome::kQueued,
                     SubmitOutcome::kEarlierConnection};
    const CheckedJob job{4, 3, 77, {}, kTarget};
    const SubmitCounts counts = submit_shares(pool, job, {0x75bcd15, 1, ~0ULL, 0});
    EXPECT_EQ(counts.queued, 2u);
    EXPECT_EQ(counts.queue_full, 1u);
    EXPECT_EQ(counts.earlier_connection, 1u);
    using Call = std::tuple<std::uint64_t, std::uint32_t, std::string>;
    EXPECT_THAT(pool.submitted,
                ElementsAre(Call{3, 77, "00000000075bcd15"}, Call{3, 77, "0000000000000001"},
                            Call{3, 77, "ffffffffffffffff"}, Call{3, 77, "0000000000000000"}));
}

}  // namespace
}  // namespace tazmer::miner
