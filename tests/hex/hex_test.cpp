/*
 * Table-driven tests of the hex helpers. decode_hex turns even-length text of either case into
 * bytes and gives nullopt for odd length, non-digits, a 0x prefix or spaces. encode_hex writes
 * lower case and decodes back to its input. randomness_text writes a 64-bit nonce as sixteen
 * big-endian digits.
 */
#include "hex/hex.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tazmer::hex {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexTest, DecodesEitherCaseAndRejectsMalformedText) {
    const std::pair<const char*, std::optional<Bytes>> cases[] = {
        {"", Bytes{}},          {"00ff7a", Bytes{0x00, 0xff, 0x7a}}, {"ABcD", Bytes{0xab, 0xcd}},
        {"abc", std::nullopt},   // odd length
        {"0g", std::nullopt},    // not a digit
        {"0x12", std::nullopt},  // no prefix allowed
        {" 12", std::nullopt},
    };
    // Streaming the input into the failure message shows which row broke, since every row shares
    // one assertion.
    for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_hex(text), bytes) << text;
}

TEST(HexTest, EncodesLowerCaseAndRoundTrips) {
    const Bytes bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(encode_hex(bytes), "000fa0ff");
    EXPECT_EQ(decode_hex(encode_hex(bytes)), bytes);
}

// The cases cover zero, the largest value and a pattern whose bytes show that the most significant
// byte comes first.
TEST(HexTest, RandomnessIsTheBigEndianNonceInSixteenDigits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0000000000000000"},
        {1, "0000000000000001"},
        {0x0102030405060708, "0102030405060708"},
        {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffff"},
    };
    for (const auto& [nonce, text] : cases) EXPECT_EQ(randomness_text(nonce), text);
}

}  // namespace
}  // namespace tazmer::hex
