/*
 * Checks StratumMessageCodec::encode, which appends each message to a string as one compact JSON
 * line ending in "\n". The keys come in a fixed order: id, method, then the body with its fields
 * in wire order, and wait-for-work has no body. Only the escapes JSON requires are written: quote,
 * backslash and control characters below 0x20. Slash, DEL and UTF-8 bytes are written as they are.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "stratum/message/codec.hpp"

namespace tazmer::stratum {
namespace {

// Encodes a single message into an empty string with a default-constructed codec.
std::string encode(const StratumMessage& message) {
    std::string out;
    StratumMessageCodec{}.encode(message, out);
    return out;
}

struct EncodeCase {
    const char* name;
    StratumMessage message;
    std::string line;
};

// No spaces are written between tokens, and integers appear in full, including INT64_MIN and the
// unsigned 64-bit maximum.
TEST(StratumEncode, WritesEachRecordCompactlyInWireOrder) {
    const EncodeCase cases[] = {
        {"subscribe", MiningSubscribeMessage{0, "mining.subscribe", {1, "tazmer miner", "ADDRESS"}},
         R"({"id":0,"method":"mining.subscribe","body":{"version":1,"name":"tazmer miner","publicAddress":"ADDRESS"}})"},
        {"submit", MiningSubmitMessage{7, "mining.submit", {42, "00000000075bcd15"}},
         R"({"id":7,"method":"mining.submit","body":{"miningRequestId":42,"randomness":"00000000075bcd15"}})"},
        {"subscribed, extreme integers",
         MiningSubscribedMessage{std::numeric_limits<std::int64_t>::min(),
                                 "m",
                                 {std::numeric_limits<std::uint64_t>::max(), "g"}},
         R"({"id":-9223372036854775808,"method":"m","body":{"clientId":18446744073709551615,"graffiti":"g"}})"},
        {"target", MiningSetTargetMessage{-1, "mining.set_target", {"00ff"}},
         R"({"id":-1,"method":"mining.set_target","body":{"target":"00ff"}})"},
        {"notify", MiningNotifyMessage{3, "mining.notify", {4294967295u, "abcd"}},
         R"({"id":3,"method":"mining.notify","body":{"miningRequestId":4294967295,"header":"abcd"}})"},
        {"wait for work has no body", MiningWaitForWorkMessage{9, "mining.wait_for_work"},
         R"({"id":9,"method":"mining.wait_for_work"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.message), c.line + "\n") << c.name;
    }
}

TEST(StratumEncode, EscapesOnlyWhatJsonRequires) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"gr\xc3\xa4"
         "ffiti \xe2\x82\xac",
         "\"gr\xc3\xa4"
         "ffiti \xe2\x82\xac\""},
    };
    for (const auto& c : cases) {
        const std::string line = encode(MiningWaitForWorkMessage{1, c.text});
        EXPECT_EQ(line, R"({"id":1,"method":)" + c.json + "}\n");
        // Escaping every line feed in the text leaves the terminator as the only raw '\n', and
        // decode relies on that to split lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "raw line feed inside the line";
    }
}

TEST(StratumEncode, AppendsToWhatIsAlreadyBuffered) {
    std::string out = "pending\n";
    // The codec is const here, so encode keeps no state between calls.
    const StratumMessageCodec codec;
    codec.encode(MiningWaitForWorkMessage{1, "a"}, out);
    codec.encode(MiningWaitForWorkMessage{2, "b"}, out);
    // encode appends each line after the existing content and never clears the string.
    EXPECT_EQ(out, "pending\n{\"id\":1,\"method\":\"a\"}\n{\"id\":2,\"method\":\"b\"}\n");
}

}  // namespace
}  // namespace tazmer::stratum
