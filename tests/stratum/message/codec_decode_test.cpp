/*
 * Checks StratumMessageCodec::decode, which takes one line ending in a line feed from an
 * InputBuffer on each call and returns a message, NoMessageYet when no full line is buffered, or a
 * StratumError. The record is chosen by the shape of the line, not by its method. The id must be a
 * signed 64-bit integer and the method a string; the record is then picked from the body's fields
 * in a fixed order, set_target before notify, notify before submit and a subscription reply before
 * notify, with a bare wait-for-work as the fallback. Records may also be written as arrays of
 * their field values. Bad syntax yields the JSON reader's own message, and an over-long line
 * empties the buffer.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <variant>

#include "stratum/message/codec.hpp"

namespace tazmer::stratum {
namespace {

using Result = StratumMessageCodec::DecodeResult;
using NoMessageYet = StratumMessageCodec::NoMessageYet;

// The error given when the id and method do not fit, or when no record fits the line at all.
const StratumError kNoMatch{StratumMessageCodec::kNoMatchText};

// Builds the error decode returns for a syntax fault: simdjson's text for that error code.
StratumError json_error(simdjson::error_code code) {
    return {simdjson::error_message(code)};
}

// Decodes one line fed with its line feed, and checks the line is gone afterwards.
Result decode_line(const std::string& line) {
    // A fresh buffer and codec for each line keep scan state from one case out of the next.
    InputBuffer input;
    input.append(line + "\n");
    StratumMessageCodec codec;
    Result result = codec.decode(input);
    // The line is removed even when decode returns an error.
    EXPECT_TRUE(input.empty()) << "line not consumed: " << line;
    return result;
}

struct DecodeCase {
    std::string line;
    Result expected;
};

void expect_all(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(decode_line(c.line), c.expected) << c.line;
    }
}

TEST(StratumDecode, RecognisesEachRecordByShape) {
    // A long header is carried through unchanged.
    const std::string header(360, 'a');
    // The integer fields accept their full ranges: ids from INT64_MIN to INT64_MAX, a clientId up
    // to 18446744073709551615 and a miningRequestId up to 4294967295.
    expect_all({
        {R"({"id":0,"method":"mining.subscribe","body":{"version":1,"name":"w","publicAddress":"A"}})",
         MiningSubscribeMessage{0, "mining.subscribe", {1, "w", "A"}}},
        {R"({"id":1,"method":"mining.subscribe","body":{"clientId":18446744073709551615,"graffiti":"g"}})",
         MiningSubscribedMessage{1, "mining.subscribe", {18446744073709551615u, "g"}}},
        {R"({"id":2,"method":"mining.set_target","body":{"target":"00ff"}})",
         MiningSetTargetMessage{2, "mining.set_target", {"00ff"}}},
        {R"({"id":3,"method":"mining.notify","body":{"miningRequestId":4294967295,"header":")" +
             header + R"("}})",
         MiningNotifyMessage{3, "mining.notify", {4294967295u, header}}},
        {R"({"id":-1,"method":"mining.submit","body":{"miningRequestId":0,"randomness":"00"}})",
         MiningSubmitMessage{-1, "mining.submit", {0, "00"}}},
        {R"({"id":-9223372036854775808,"method":"w"})", MiningWaitForWorkMessage{INT64_MIN, "w"}},
        {R"({"id":9223372036854775807,"method":"w"})", MiningWaitForWorkMessage{INT64_MAX, "w"}},
        // The method plays no part in the choice.
        {R"({"id":4,"method":"mining.notify","body":{"version":1,"name":"w","publicAddress":"A"}})",
         MiningSubscribeMessage{4, "mining.notify", {1, "w", "A"}}},
        // Escapes are decoded; carriage return before the line feed is whitespace.
        {"{\"id\":5,\"method\":\"a\\\"\\u0041\\n\\u00e4\"}\r",
         MiningWaitForWorkMessage{5, "a\"A\n\xc3\xa4"}},
    });
}

TEST(StratumDecode, FallsThroughToLaterRecordsWhenFieldsDoNotFit) {
    // Each body below fails the record its keys point to: target 5 is not a string, 4294967296
    // does not fit in 32 bits, -1 and 1.0 are not unsigned integers, a header without a
    // miningRequestId is incomplete, and version "1" is a string. Each line still has a valid id
    // and method, so it falls through to wait-for-work instead of failing.
    expect_all({
        {R"({"id":1,"method":"x","body":{"target":5}})", MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":{"miningRequestId":4294967296,"header":"h"}})",
         MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":{"miningRequestId":-1,"randomness":"r"}})",
         MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":{"miningRequestId":1.0,"header":"h"}})",
         MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":{"header":"h"}})", MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":{"clientId":-1,"graffiti":"g"}})",
         MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":{"version":"1","name":"w","publicAddress":"A"}})",
         MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":null})", MiningWaitForWorkMessage{1, "x"}},
        // A target is tried before a notify.
        {R"({"id":1,"method":"x","body":{"miningRequestId":7,"header":"h","target":"t"}})",
         MiningSetTargetMessage{1, "x", {"t"}}},
        {R"({"id":1,"method":"x","body":{"miningRequestId":7,"header":"h","target":1}})",
         MiningNotifyMessage{1, "x", {7, "h"}}},
        // Submit is tried after notify: a body with both texts is a notify.
        {R"({"id":1,"method":"x","body":{"miningRequestId":7,"randomness":"r","header":"h"}})",
         MiningNotifyMessage{1, "x", {7, "h"}}},
    });
}

TEST(StratumDecode, RejectsValuesOutsideTheFieldTypes) {
    // The id must be an integral JSON number within int64, so 1.0, 1e3, 9223372036854775808, "1"
    // and null are all refused; a method that is not a string, or any top-level value that is not
    // a record, matches nothing.
    expect_all({
        {R"({"method":"x"})", kNoMatch},
        {R"({"id":1})", kNoMatch},
        {R"({"id":1.0,"method":"x"})", kNoMatch},
        {R"({"id":1e3,"method":"x"})", kNoMatch},
        {R"({"id":9223372036854775808,"method":"x"})", kNoMatch},
        {R"({"id":"1","method":"x"})", kNoMatch},
        {R"({"id":null,"method":"x"})", kNoMatch},
        {R"({"id":1,"method":5})", kNoMatch},
        {R"({"id":1,"method":["x"]})", kNoMatch},
        {"5", kNoMatch},
        {R"("text")", kNoMatch},
        {"null", kNoMatch},
        {"{}", kNoMatch},
    });
}

TEST(StratumDecode, IgnoresUnknownKeysButNotDuplicatedFields) {
    // Unknown keys are skipped at both levels, even when repeated. A repeated id or method fails
    // the whole line, while a repeated target, or a repeated body, only rules out set_target and
    // the line becomes a wait-for-work.
    expect_all({
        {R"({"error":null,"id":1,"method":"x","body":{"extra":[1,{}],"target":"t"},"id2":3})",
         MiningSetTargetMessage{1, "x", {"t"}}},
        {R"({"id":1,"method":"x","extra":1,"extra":2})", MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"id":1,"method":"x"})", kNoMatch},
        {R"({"id":1,"method":"x","method":"x"})", kNoMatch},
        // A duplicated body field fails its record only.
        {R"({"id":1,"method":"x","body":{"target":"a","target":"b"}})",
         MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":{"target":"a"},"body":{"target":"b"}})",
         MiningWaitForWorkMessage{1, "x"}},
    });
}

TEST(StratumDecode, AcceptsRecordsWrittenAsArraysOfTheirFieldValues) {
    // The array form is positional: id, method, then a body that is an object or an array.
    // [1,"x",5] matches nothing, while [1,"x"] is a wait-for-work. Order matters, so ["x",1] is
    // refused.
    expect_all({
        {R"([1,"x",{"target":"t"}])", MiningSetTargetMessage{1, "x", {"t"}}},
        {R"([1,"x",["t"]])", MiningSetTargetMessage{1, "x", {"t"}}},
        {R"([1,"x",[1,"w","A"]])", MiningSubscribeMessage{1, "x", {1, "w", "A"}}},
        // Two values fit a subscription reply before a notify is tried.
        {R"([1,"x",[7,"h"]])", MiningSubscribedMessage{1, "x", {7, "h"}}},
        {R"([1,"x"])", MiningWaitForWorkMessage{1, "x"}},
        {R"([1,"x",5])", kNoMatch},
        {R"([1])", kNoMatch},
        {R"(["x",1])", kNoMatch},
    });
}

TEST(StratumDecode, ReportsTheJsonReadersMessageForBadSyntax) {
    // An empty or whitespace-only line gives EMPTY, and anything after the closing brace,
    // including a second object, gives TAPE_ERROR. A bad byte in a string, a leading zero and a
    // lone minus each give their own code.
    expect_all({
        {"", json_error(simdjson::EMPTY)},
        {" \t\r", json_error(simdjson::EMPTY)},
        {R"({"id":1,"method":"x"} x)", json_error(simdjson::TAPE_ERROR)},
        {R"({"id":1,"method":"x"}{})", json_error(simdjson::TAPE_ERROR)},
        {R"({"id":1,"method":"x")", json_error(simdjson::TAPE_ERROR)},
        {R"({"id":1,"method":"x\"})", json_error(simdjson::UNCLOSED_STRING)},
        {"{\"id\":1,\"method\":\"\xff\"}", json_error(simdjson::UTF8_ERROR)},
        {R"({"id":1,"method":"x","n":01})", json_error(simdjson::NUMBER_ERROR)},
        {R"({"id":1,"method":"x","n":-})", json_error(simdjson::NUMBER_ERROR)},
    });
}

// Numbers wider than the reader holds cost the line only where a record names them.
TEST(StratumDecode, OversizedNumbersRejectOnlyTheFieldsThatHoldThem) {
    // Huge values under unknown keys, including 1e999 and integers beyond 64 bits, do not affect
    // the result. In the id they fail the line; in a record field they fail only that record,
    // which falls through to wait-for-work.
    expect_all({
        {R"({"id":1,"method":"x","seq":18446744073709551616})", MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":1,"method":"x","body":{"target":"t","n":[-99999999999999999999,1e400]}})",
         MiningSetTargetMessage{1, "x", {"t"}}},
        {R"({"id":1,"method":"x","note":"18446744073709551616","n":1e999})",
         MiningWaitForWorkMessage{1, "x"}},
        {R"({"id":18446744073709551616,"method":"x"})", kNoMatch},
        {R"({"id":1,"method":"x","body":{"miningRequestId":99999999999999999999,"header":"h"}})",
         MiningWaitForWorkMessage{1, "x"}},
    });
}

TEST(StratumDecode, TakesOneLinePerCallAndResumesTheSearch) {
    // The second line ends in \r\n; the \r is only whitespace inside its line.
    StratumMessageCodec codec;
    InputBuffer input;
    input.append("{\"id\":1,\"method\":\"a\"}\n{\"id\":2,\"method\":\"b\"}\r\n{\"id\":3,");

    EXPECT_EQ(codec.decode(input), Result(MiningWaitForWorkMessage{1, "a"}));
    EXPECT_EQ(codec.decode(input), Result(MiningWaitForWorkMessage{2, "b"}));
    // With no line feed in the unfinished third line, decode returns NoMessageYet and keeps its
    // partial bytes in place.
    EXPECT_EQ(codec.decode(input), Result(NoMessageYet{}));
    // scan_offset equal to the buffer size shows the codec remembers how far it has searched for a
    // line feed, so the next call looks only at bytes appended after that.
    EXPECT_EQ(codec.scan_offset(), input.size());
    EXPECT_EQ(input.data(), "{\"id\":3,");

    input.append("\"method\":");
    EXPECT_EQ(codec.decode(input), Result(NoMessageYet{}));
    EXPECT_EQ(codec.scan_offset(), input.size());

    input.append("\"c\"}\n");
    EXPECT_EQ(codec.decode(input), Result(MiningWaitForWorkMessage{3, "c"}));
    // Taking the last buffered line sets the offset back to 0 for the next line.
    EXPECT_EQ(codec.scan_offset(), 0u);
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(codec.decode(input), Result(NoMessageYet{}));
}

TEST(StratumDecode, ErrorConsumesOnlyTheBadLine) {
    StratumMessageCodec codec;
    InputBuffer input;
    input.append("{\"id\":1,\"method\":\"a\"}\n\n{\"id\":2,\"method\":\"b\"}\n");
    EXPECT_EQ(codec.decode(input), Result(MiningWaitForWorkMessage{1, "a"}));
    // The empty line between the two records is reported as EMPTY and consumes only its own line
    // feed.
    EXPECT_EQ(codec.decode(input), Result(json_error(simdjson::EMPTY)));
    // The following line stays buffered whole, ready for the next call.
    EXPECT_EQ(input.data(), "{\"id\":2,\"method\":\"b\"}\n");
}

TEST(StratumDecode, CapsTheLineLength) {
    // The limit counts the bytes before the line feed: a line of exactly kMax bytes plus "\n"
    // decodes, and kMax + 1 bytes fail.
    constexpr std::size_t kMax = StratumMessageCodec::kMaxLineLength;
    const std::string message = R"({"id":1,"method":"x"})";
    const StratumError too_long{"line longer than 65536 bytes"};

    {  // Exactly the longest line, fed in pieces, still decodes.
        StratumMessageCodec codec;
        InputBuffer input;
        const std::string line = message + std::string(kMax - message.size(), ' ');
        // Splitting at byte 40000 makes the length check run on a line that arrives over two
        // decode calls.
        input.append(line.substr(0, 40000));
        EXPECT_EQ(codec.decode(input), Result(NoMessageYet{}));
        input.append(line.substr(40000) + "\n");
        EXPECT_EQ(codec.decode(input), Result(MiningWaitForWorkMessage{1, "x"}));
    }
    {  // One byte more without a line feed is refused and the buffer dropped.
        StratumMessageCodec codec;
        InputBuffer input;
        input.append(std::string(kMax, ' '));
        // kMax bytes with no line feed are still within the limit, so decode waits for more input.
        EXPECT_EQ(codec.decode(input), Result(NoMessageYet{}));
        input.append(" ");
        EXPECT_EQ(codec.decode(input), Result(too_long));
        // On the error, the buffered bytes are dropped, the buffer shrinks back to its initial
        // capacity and the scan starts again from 0.
        EXPECT_TRUE(input.empty());
        EXPECT_EQ(input.capacity(), InputBuffer::kInitialCapacity);
        EXPECT_EQ(codec.scan_offset(), 0u);
    }
    {  // A line feed arriving in the same read past the limit does not save the line.
        StratumMessageCodec codec;
        InputBuffer input;
        input.append(message + std::string(kMax, ' ') + "\n" + message + "\n");
        // The over-long first line fails even though its line feed is already buffered, and the
        // complete second line behind it is dropped with it.
        EXPECT_EQ(codec.decode(input), Result(too_long));
        EXPECT_TRUE(input.empty());
    }
}

TEST(StratumDecode, KeepsSpareRoomAfterEachLine) {
    StratumMessageCodec codec;
    InputBuffer input;
    // Fill the whole initial capacity: one short line, then an unfinished one.
    const std::string first = R"({"id":1,"method":"x"})"
                              "\n";
    // The unfinished bytes after the first line fill the initial capacity exactly, so before
    // decode the buffer has no spare room.
    input.append(first + std::string(InputBuffer::kInitialCapacity - first.size(), ' '));
    ASSERT_EQ(input.spare(), 0u);
    EXPECT_EQ(codec.decode(input), Result(MiningWaitForWorkMessage{1, "x"}));
    // After the line is taken, at least 100 bytes of room are free for the next read, while the
    // unfinished bytes stay buffered.
    EXPECT_GE(input.spare(), 100u);
    EXPECT_EQ(input.size(), InputBuffer::kInitialCapacity - first.size());
}

TEST(StratumCodec, RoundTripsEveryRecord) {
    // Texts cover every control character, quote, backslash and slash, multi-byte UTF-8 and a long
    // string, so each escape the encoder writes must decode back.
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) all_controls.push_back(char(c));
    const std::string texts[] = {
        "", "plain", all_controls, "\"\\/", "\xe2\x82\xac\xf0\x9f\x98\x80", std::string(360, 'f')};
    const std::int64_t ids[] = {0, -1, INT64_MIN, INT64_MAX};

    StratumMessageCodec encoder;
    StratumMessageCodec decoder;
    InputBuffer input;
    for (const auto& text : texts) {
        for (const auto id : ids) {
            // The narrower fields take casts of the id: for id -1, clientId is
            // 18446744073709551615, and for INT64_MIN, miningRequestId is 0. This checks that the
            // full unsigned ranges survive the round trip.
            const StratumMessage messages[] = {
                MiningSubscribeMessage{id, text, {id, text, text}},
                MiningSubscribedMessage{id, text, {std::uint64_t(id), text}},
                MiningSetTargetMessage{id, text, {text}},
                MiningNotifyMessage{id, text, {std::uint32_t(id), text}},
                MiningSubmitMessage{id, text, {UINT32_MAX, text}},
                MiningWaitForWorkMessage{id, text},
            };
            std::string wire;
            for (const auto& m : messages) encoder.encode(m, wire);
            // Six lines go into one buffer, and one decoder is kept for the whole loop, so each
            // decode must take exactly one line and carry its scan state correctly to the next.
            input.append(wire);
            for (const auto& m : messages) {
                EXPECT_EQ(decoder.decode(input), Result(m)) << wire;
            }
        }
    }
    EXPECT_TRUE(input.empty());
}

}  // namespace
}  // namespace tazmer::stratum
