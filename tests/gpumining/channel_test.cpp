#include "gpumining/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "gpumining/command.hpp"

namespace tazmer::gpumining {
namespace {

TEST(ChannelTest, DeliversInOrderAndClosesOnlyWhenEverySenderIsGoneAndDrained) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_FALSE(receiver.try_receive());
    {
        Sender<int> copy = sender;
        EXPECT_TRUE(sender.send(1));
        EXPECT_TRUE(copy.send(2));
    }
    EXPECT_FALSE(receiver.closed());  // one sender is left
    { Sender<int> last = std::move(sender); }
    EXPECT_FALSE(receiver.closed());  // messages are left
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.try_receive(), 2);
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_TRUE(sender.send(1));
    { Receiver<int> gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
}

TEST(ChannelTest, BlockedReceiveWakesForAMessageAndForTheLastSenderLeaving) {
    auto [sender, receiver] = make_channel<int>();
    std::optional<int> first;
    std::optional<int> second = 0;
    std::thread consumer([&, &receiver = receiver] {
        first = receiver.receive();
        second = receiver.receive();
    });
    sender.send(7);
    { Sender<int> last = std::move(sender); }
    consumer.join();
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, std::nullopt);
}

// Whatever the senders push, a bounded channel holds at most its capacity: counts fold
// into the newest one waiting (none lost), found nonces keep what fits and count the
// rest, newer commands replace older ones.
TEST(ChannelTest, BoundedChannelFoldsCountsTruncatesFoundBlocksAndKeepsNewestCommands) {
    auto [counts, count_receiver] = make_channel<std::uint64_t>(2);
    for (std::uint64_t i = 1; i <= 5; ++i) counts.send(i);
    EXPECT_EQ(count_receiver.try_receive(), 1u);
    EXPECT_EQ(count_receiver.try_receive(), 2u + 3 + 4 + 5);
    counts.send(6);  // room again after the receiver took them
    EXPECT_EQ(count_receiver.try_receive(), 6u);
    EXPECT_EQ(count_receiver.take_dropped(), 0u);

    auto [found, found_receiver] = make_channel<FoundBlock>(4);
    found.send({{1, 2, 3}, 7});
    found.send({{4, 5, 6}, 8});  // one fits
    found.send({{9}, 9});        // none fits
    EXPECT_EQ(found_receiver.take_dropped(), 3u);
    EXPECT_EQ(found_receiver.take_dropped(), 0u);
    EXPECT_EQ(found_receiver.try_receive(), (FoundBlock{{1, 2, 3}, 7}));
    EXPECT_EQ(found_receiver.try_receive(), (FoundBlock{{4}, 8}));
    found.send({{10, 11, 12, 13}, 10});  // the whole capacity is free again
    EXPECT_EQ(found_receiver.try_receive(), (FoundBlock{{10, 11, 12, 13}, 10}));
    EXPECT_EQ(found_receiver.take_dropped(), 0u);

    // Commands: the newest replaces the newest waiting, but never a waiting Stop.
    const auto work = [](std::uint32_t id) { return Command{command::NewWork{{}, {}, id}}; };
    auto [commands, command_receiver] = make_channel<Command>(2);
    // Takes the next command; 0 for a Stop, -1 when none waits.
    const auto next = [&receiver = command_receiver] {
        Command command;
        if (!receiver.try_receive(command)) return std::int64_t{-1};
        const auto* taken = std::get_if<command::NewWork>(&command);
        return taken != nullptr ? std::int64_t{taken->job_number} : std::int64_t{0};
    };
    commands.send(work(1));
    commands.send(command::Pause{});
    commands.send(work(3));
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 3);
    commands.send(work(4));
    commands.send(command::Stop{});
    commands.send(work(5));
    EXPECT_EQ(next(), 4);
    EXPECT_EQ(next(), 0);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(command_receiver.take_dropped(), 0u);
}

}  // namespace
}  // namespace tazmer::gpumining
