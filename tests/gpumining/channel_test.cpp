#include "gpumining/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace tazmer::gpumining
