/*
 * Exercises SubmitQueue on a single-threaded io_context. push() is called directly and reports
 * what it did, while next() is awaited inside coroutines spawned with use_future, and the
 * io_context runs until they finish. One test checks that a bounded queue drops its oldest share
 * to make room, and that it stops dropping once drained. The other checks that close() resumes a
 * coroutine blocked in next() with an empty result and that later pushes report kClosed.
 */
#include "stratum/stratum_client/submit_queue.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <vector>

namespace tazmer::stratum {
namespace {

MiningSubmitMessage share(std::int64_t id) {
    return MiningSubmitMessage{id, "mining.submit", {1, "0000000000000000"}};
}

// Takes what next() yields until the queue is empty (then closes it) or closed.
std::vector<std::int64_t> drain(asio::io_context& io, SubmitQueue& queue) {
    auto take = [](SubmitQueue& queue) -> asio::awaitable<std::vector<std::int64_t>> {
        std::vector<std::int64_t> ids;
        while (queue.size() > 0) {
            auto message = co_await queue.next();
            if (!message) break;
            ids.push_back(message->id);
        }
        co_return ids;
    };
    // use_future lets the test block on the coroutine's result; run() returns once that coroutine,
    // the only work, completes.
    auto future = asio::co_spawn(io, take(queue), asio::use_future);
    // restart() is needed because a run() that ran out of work leaves the io_context stopped, and
    // one test drains the same context twice.
    io.restart();
    io.run();
    return future.get();
}

TEST(SubmitQueueTest, AFullQueueDropsItsOldestShare) {
    asio::io_context io;
    SubmitQueue queue(io.get_executor(), 3);
    std::vector<SubmitQueue::PushOutcome> outcomes;
    // With capacity 3, shares 1 to 3 fit, 4 drops 1 and 5 drops 2.
    for (std::int64_t id = 1; id <= 5; ++id) outcomes.push_back(queue.push(share(id)));
    using Outcome = SubmitQueue::PushOutcome;
    EXPECT_EQ(outcomes,
              (std::vector<Outcome>{Outcome::kQueued, Outcome::kQueued, Outcome::kQueued,
                                    Outcome::kQueuedOldestDropped, Outcome::kQueuedOldestDropped}));
    // Only the last three pushed survive, in push order.
    EXPECT_EQ(drain(io, queue), (std::vector<std::int64_t>{3, 4, 5}));
    // Room again: nothing more is dropped.
    EXPECT_EQ(queue.push(share(6)), Outcome::kQueued);
    EXPECT_EQ(drain(io, queue), (std::vector<std::int64_t>{6}));
}

TEST(SubmitQueueTest, CloseWakesAWaitingWriterAndRefusesLaterShares) {
    asio::io_context io;
    SubmitQueue queue(io.get_executor());
    queue.push(share(1));
    auto wait = [](SubmitQueue& queue) -> asio::awaitable<bool> {
        auto first = co_await queue.next();
        auto second = co_await queue.next();  // waits: the queue is empty
        co_return first.has_value() && !second.has_value();
    };
    auto future = asio::co_spawn(io, wait(queue), asio::use_future);
    io.run_one();  // the writer takes the first share and waits for the next
    // close() runs while the coroutine is suspended in its second next(); the following run()
    // resumes it with an empty result.
    queue.close();
    io.run();
    EXPECT_TRUE(future.get());
    EXPECT_EQ(queue.push(share(2)), SubmitQueue::PushOutcome::kClosed);
}

}  // namespace
}  // namespace tazmer::stratum
