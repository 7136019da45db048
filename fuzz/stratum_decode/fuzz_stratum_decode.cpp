// Feeds arbitrary bytes to the pool-line decoder twice: all at once, and in pieces of
// varying size as a socket would deliver them. Both must give the same results up to the
// first error (where a connection stops reading), every message must survive being
// encoded and decoded again, and the buffer must never hold a complete or over-long line
// once the decoder asks for more bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stratum/message/codec.hpp"

namespace {

using tazmer::stratum::InputBuffer;
using tazmer::stratum::StratumError;
using tazmer::stratum::StratumMessage;
using tazmer::stratum::StratumMessageCodec;
using Result = StratumMessageCodec::DecodeResult;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void check_round_trip(const StratumMessage& message) {
    StratumMessageCodec codec;
    std::string line;
    codec.encode(message, line);
    check(!line.empty() && line.find('\n') == line.size() - 1);
    InputBuffer input;
    input.append(line);
    check(codec.decode(input) == Result(message));
    check(input.empty());
}

// Decodes everything currently buffered, recording results until the first error.
// Returns false once an error has been seen.
bool drain(StratumMessageCodec& codec, InputBuffer& input, std::vector<Result>& results) {
    for (;;) {
        Result result = codec.decode(input);
        if (std::holds_alternative<StratumMessageCodec::NoMessageYet>(result)) {
            check(codec.scan_offset() == input.size());
            check(input.size() <= StratumMessageCodec::kMaxLineLength);
            check(input.data().find('\n') == std::string_view::npos);
            return true;
        }
        check(input.spare() >= 100);
        if (const auto* message = std::get_if<StratumMessage>(&result)) check_round_trip(*message);
        const bool failed = std::holds_alternative<StratumError>(result);
        results.push_back(std::move(result));
        if (failed) return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::vector<Result> whole;
    {
        StratumMessageCodec codec;
        InputBuffer input;
        input.append(bytes);
        drain(codec, input, whole);
    }

    std::vector<Result> pieces;
    {
        StratumMessageCodec codec;
        InputBuffer input;
        // Piece sizes from a small generator seeded by the input, so each input has one
        // reproducible split.
        std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(size);
        std::size_t offset = 0;
        bool open = true;
        while (open && offset < size) {
            state = state * 1664525u + 1013904223u;
            const std::size_t piece = 1 + (state >> 24) % 97;
            input.append(bytes.substr(offset, piece));
            offset += piece;
            open = drain(codec, input, pieces);
        }
    }

    check(whole == pieces);
    return 0;
}
