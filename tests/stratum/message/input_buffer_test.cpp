/*
 * Checks InputBuffer, which holds unread bytes in one contiguous region. consume moves the read
 * start forward without moving bytes, and an emptied buffer starts writing at the front again.
 * reserve makes room either by sliding the unread bytes down or by growing the storage. writable
 * and commit let a reader write straight into the spare room, and reset returns the buffer to its
 * initial capacity.
 */
#include "stratum/message/input_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tazmer::stratum {
namespace {

TEST(InputBuffer, ConsumingDoesNotMoveTheRest) {
    InputBuffer input;
    EXPECT_EQ(input.capacity(), InputBuffer::kInitialCapacity);
    input.append("first\nsecond\n");
    const char* second = input.data().data() + 6;
    input.consume(6);
    EXPECT_EQ(input.data(), "second\n");
    // The same address before and after consume shows that consuming only moves the read start.
    EXPECT_EQ(input.data().data(), second);
}

TEST(InputBuffer, ReserveKeepsTheUnreadBytes) {
    const struct {
        const char* name;
        std::size_t filled;
        std::size_t consumed;
        std::size_t reserved;
    } cases[] = {
        {"slides down when the consumed front outweighs the rest", 8192, 8000, 100},
        {"grows when the rest is larger than the front", 8192, 100, 200},
        {"grows when sliding would not make enough room", 8192, 5000, 6000},
        {"grows far beyond doubling on request", 100, 0, 100000},
    };
    // Whether reserve slides or grows, the unread bytes must come through unchanged and at least
    // the requested spare room must be free.
    for (const auto& c : cases) {
        InputBuffer input;
        std::string bytes;
        for (std::size_t i = 0; i < c.filled; ++i) bytes.push_back(char('a' + i % 26));
        input.append(bytes);
        input.consume(c.consumed);
        input.reserve(c.reserved);
        EXPECT_GE(input.spare(), c.reserved) << c.name;
        EXPECT_EQ(input.data(), std::string_view(bytes).substr(c.consumed)) << c.name;
    }
}

TEST(InputBuffer, CommitMakesWrittenBytesData) {
    InputBuffer input(16);
    input.append("abc");
    auto space = input.writable();
    // writable exposes all free room after the data: 16 - 3 = 13 bytes.
    ASSERT_EQ(space.size(), 13u);
    std::memcpy(space.data(), "defg", 4);
    // Bytes written through writable become data only once commit counts them.
    input.commit(4);
    EXPECT_EQ(input.data(), "abcdefg");
    input.consume(7);
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(input.spare(), 16u);  // an emptied buffer starts over at the front
}

TEST(InputBuffer, ResetReturnsToTheInitialCapacity) {
    InputBuffer input;
    input.append(std::string(100000, 'x'));
    // reset gives up the storage that the 100000-byte append forced the buffer to grow into.
    input.reset();
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(input.capacity(), InputBuffer::kInitialCapacity);
}

}  // namespace
}  // namespace tazmer::stratum
