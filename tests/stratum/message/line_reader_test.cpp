/*
 * Checks LineReader against a ScriptedStream that replays chunks and errors, so each test can
 * assert both the items next() yields and how many reads it took. Each next() call runs to
 * completion on the fixture's io_context through testing::run, and the reader's state (its buffer,
 * whether it has ended) carries from one call to the next. The table test requires that any error
 * is followed by EndOfStream with no further reads, except a cancelled read, which leaves the
 * reader usable. A last test runs LineWriter and LineReader over real loopback sockets.
 */
#include "stratum/message/line_reader.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

#include "scripted_stream.hpp"
#include "stratum/message/line_writer.hpp"

namespace tazmer::stratum {

// Both production streams must fit the templates.
template class LineReader<asio::ip::tcp::socket>;
template class LineReader<asio::ssl::stream<asio::ip::tcp::socket>>;

namespace {

using testing::ScriptedStream;
using Reader = LineReader<ScriptedStream>;
using Item = Reader::Item;

const std::string kLine1 = "{\"id\":1,\"method\":\"a\"}\n";
const std::string kLine2 = "{\"id\":2,\"method\":\"b\"}\n";
// The item kLine1 decodes to; kMessage2 likewise matches kLine2.
const Item kMessage1 = MiningWaitForWorkMessage{1, "a"};
const Item kMessage2 = MiningWaitForWorkMessage{2, "b"};
const Item kEnd = Reader::EndOfStream{};

struct ReaderFixture : ::testing::Test {
    asio::io_context io;
    ScriptedStream stream{io.get_executor()};
    Reader reader{stream};

    // testing::run restarts io before running it, so next() can be called again and again on the
    // same context.
    Item next() { return testing::run(io, reader.next()); }
};

TEST_F(ReaderFixture, DecodesBufferedLinesBeforeReadingAgain) {
    stream.script = {kLine1 + kLine2};
    EXPECT_EQ(next(), kMessage1);
    EXPECT_EQ(next(), kMessage2);
    // Both lines came in one chunk, so the second message was taken from the buffer without a
    // second read.
    EXPECT_EQ(stream.reads, 1);
    EXPECT_EQ(next(), kEnd);
    // The third call finds the buffer empty and reads again; the script is exhausted, so that read
    // returns eof.
    EXPECT_EQ(stream.reads, 2);
}

TEST_F(ReaderFixture, ReadsUntilALineIsComplete) {
    // kLine1 arrives in pieces of 5 bytes, 10 bytes and the rest, the last piece followed by the
    // start of another line: all three reads are needed before the line feed is seen, and the
    // partial next line must stay in the buffer.
    stream.script = {kLine1.substr(0, 5), kLine1.substr(5, 10), kLine1.substr(15) + "{\"id\""};
    EXPECT_EQ(next(), kMessage1);
    EXPECT_EQ(stream.reads, 3);
    EXPECT_EQ(reader.buffer().data(), "{\"id\"");
}

// Each case is a script, the items expected from successive next() calls and the read count. A
// blank line fails with simdjson's EMPTY error even though kLine2 is already buffered; eof in
// mid-line reports the leftover bytes; eof right after a whole line is a clean end. A read count
// of -1 skips the count check for that case.
TEST_F(ReaderFixture, EndsAfterAnyErrorWithoutReadingFurther) {
    const struct {
        const char* name;
        std::vector<ScriptedStream::Step> script;
        std::vector<Item> items;
        int reads;
    } cases[] = {
        {"blank line",
         {kLine1 + "\n" + kLine2, kLine2},
         {kMessage1, StratumError{simdjson::error_message(simdjson::EMPTY)}, kEnd, kEnd},
         1},
        {"no record matches",
         {"{}\n" + kLine2},
         {StratumError{StratumMessageCodec::kNoMatchText}, kEnd},
         1},
        {"stream ends inside a line",
         {kLine1 + "{\"id\":2"},
         {kMessage1, StratumError{"bytes remaining on stream"}, kEnd, kEnd},
         2},
        {"read fails",
         {kLine1, std::error_code(asio::error::connection_reset), kLine2},
         {kMessage1, StratumError{std::error_code(asio::error::connection_reset).message()}, kEnd},
         2},
        {"stream ends cleanly", {kLine1}, {kMessage1, kEnd, kEnd}, 2},
        {"line never ends",
         {std::string(70000, ' '), kLine1},
         {StratumError{"line longer than 65536 bytes"}, kEnd},
         -1},
    };
    for (const auto& c : cases) {
        // A fresh context, stream and reader for each case, so an ended reader from one case
        // cannot affect the next.
        asio::io_context io;
        ScriptedStream stream(io.get_executor());
        stream.script.assign(c.script.begin(), c.script.end());
        Reader reader(stream);
        for (const auto& expected : c.items) {
            EXPECT_EQ(testing::run(io, reader.next()), expected) << c.name;
        }
        if (c.reads >= 0) {
            EXPECT_EQ(stream.reads, c.reads) << c.name;
        }
    }
}

// 66 reads of 1000 bytes bring in 66000 bytes, the first total past 65536 when each read takes a
// whole chunk; the remaining chunks are never read.
TEST_F(ReaderFixture, AnOverlongLineNeverHoldsMuchMoreThanTheCap) {
    // A peer that streams bytes without a line feed, in small reads.
    for (int i = 0; i < 200; ++i) stream.script.push_back(std::string(1000, ' '));
    EXPECT_EQ(next(), Item(StratumError{"line longer than 65536 bytes"}));
    EXPECT_EQ(stream.reads, 66);
    // After the overlong line the buffer's capacity is back at its initial size, so the reader
    // does not keep the memory it grew for that line.
    EXPECT_EQ(reader.buffer().capacity(), InputBuffer::kInitialCapacity);
    EXPECT_EQ(next(), kEnd);
}

TEST_F(ReaderFixture, ACancelledReadLeavesTheReaderUsable) {
    // operation_aborted, unlike connection_reset in the table above, yields an error without
    // ending the stream: the next call still reads kLine1.
    stream.script = {std::error_code(asio::error::operation_aborted), kLine1};
    EXPECT_TRUE(std::holds_alternative<StratumError>(next()));
    EXPECT_EQ(next(), kMessage1);
}

// Over real sockets: the writer's lines arrive intact at the reader, a read raced against
// another event and cancelled loses nothing, and closing the peer ends the stream.
TEST(LineReaderOverTcp, CarriesMessagesAndSurvivesCancelledReads) {
    using asio::ip::tcp;
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    // Port 0 lets the system pick a free port; the synchronous connect completes before accept
    // because the listener queues the connection.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();

    const std::vector<StratumMessage> sent = {
        MiningSubscribedMessage{1, "mining.subscribe", {77, "graffiti"}},
        MiningSetTargetMessage{2, "mining.set_target", {std::string(64, '0')}},
        MiningNotifyMessage{3, "mining.notify", {42, std::string(360, 'a')}},
        MiningWaitForWorkMessage{4, "mining.wait_for_work"},
    };

    using TcpReader = LineReader<tcp::socket>;
    // The server side writes and the client side reads, both inside one coroutine on io.
    auto exchange = [&]() -> asio::awaitable<std::vector<TcpReader::Item>> {
        TcpReader reader(client);
        LineWriter<tcp::socket> writer(server);
        std::vector<TcpReader::Item> received;

        // Nothing has been sent yet, so the timer wins and the read is cancelled. (The
        // operator flattens the reader's variant: the timer is the trailing monostate.)
        asio::steady_timer timer(io, std::chrono::milliseconds(0));
        auto raced = co_await (reader.next() || timer.async_wait(asio::use_awaitable));
        if (!std::holds_alternative<std::monostate>(raced))
            throw std::runtime_error("the read won against an idle peer");

        for (const auto& message : sent) {
            if (auto error = co_await writer.send(message)) throw std::runtime_error(error->text);
        }
        // Closing the server's send side makes the client's reads reach eof, which ends the loop
        // with EndOfStream.
        server.shutdown(tcp::socket::shutdown_send);
        for (;;) {
            received.push_back(co_await reader.next());
            if (std::holds_alternative<TcpReader::EndOfStream>(received.back())) break;
        }
        co_return received;
    };
    const auto received = testing::run(io, exchange());

    // Four messages plus the final EndOfStream; the result of the cancelled read at the start was
    // never collected.
    ASSERT_EQ(received.size(), sent.size() + 1);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(received[i], TcpReader::Item(sent[i])) << i;
    }
}

}  // namespace
}  // namespace tazmer::stratum
