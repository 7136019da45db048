/*
 * Checks LineWriter against a ScriptedStream that records the bytes written: send() returns
 * nullopt once the whole line is written, or a StratumError. One test caps each write at 5 bytes
 * so send has to loop; the other fails one write and checks that the unsent line is kept and goes
 * out, in order, ahead of the next message.
 */
#include "stratum/message/line_writer.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <string>

#include "scripted_stream.hpp"

namespace tazmer::stratum {

template class LineWriter<asio::ip::tcp::socket>;
template class LineWriter<asio::ssl::stream<asio::ip::tcp::socket>>;

namespace {

using testing::ScriptedStream;
using Writer = LineWriter<ScriptedStream>;
using SendResult = std::optional<StratumError>;

const StratumMessage kSubmit = MiningSubmitMessage{7, "mining.submit", {42, "00000000075bcd15"}};
const std::string kSubmitLine =
    R"({"id":7,"method":"mining.submit","body":{"miningRequestId":42,"randomness":"00000000075bcd15"}})"
    "\n";

struct WriterFixture : ::testing::Test {
    asio::io_context io;
    ScriptedStream stream{io.get_executor()};
    Writer writer{stream};

    SendResult send(const StratumMessage& message) {
        return testing::run(io, writer.send(message));
    }
};

TEST_F(WriterFixture, WritesTheWholeLineEvenInSmallPieces) {
    stream.write_limit = 5;
    EXPECT_EQ(send(kSubmit), std::nullopt);
    EXPECT_EQ(stream.written, kSubmitLine);
    // Nothing is left buffered once send succeeds.
    EXPECT_TRUE(writer.buffered().empty());
}

TEST_F(WriterFixture, KeepsUnsentBytesInOrderAfterAFailedWrite) {
    stream.write_error = asio::error::broken_pipe;
    EXPECT_EQ(send(kSubmit),
              SendResult(StratumError{std::error_code(asio::error::broken_pipe).message()}));
    EXPECT_EQ(stream.written, "");

    const StratumMessage wait = MiningWaitForWorkMessage{8, "w"};
    EXPECT_EQ(send(wait), std::nullopt);
    // The failed write took nothing, so the submit line goes out in full before the wait line.
    EXPECT_EQ(stream.written, kSubmitLine + "{\"id\":8,\"method\":\"w\"}\n");
}

}  // namespace
}  // namespace tazmer::stratum
