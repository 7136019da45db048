#include "stratum/message/codec.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "stratum/message/message_decoder.hpp"

namespace tazmer::stratum {

static_assert(InputBuffer::kPadding >= simdjson::SIMDJSON_PADDING,
              "lines are parsed in place and need the reader's padding behind them");

namespace {
// Room kept free after each line, so that the next read never starts into a full buffer.
constexpr std::size_t kSpareAfterLine = 100;
}  // namespace

struct StratumMessageCodec::Parser {
    simdjson::dom::parser dom{StratumMessageCodec::kMaxLineLength};
};

StratumMessageCodec::StratumMessageCodec() = default;
StratumMessageCodec::~StratumMessageCodec() = default;
StratumMessageCodec::StratumMessageCodec(StratumMessageCodec&&) noexcept = default;
StratumMessageCodec& StratumMessageCodec::operator=(StratumMessageCodec&&) noexcept = default;

StratumMessageCodec::DecodeResult StratumMessageCodec::decode(InputBuffer& input) {
    const std::string_view data = input.data();
    // The search never looks past the longest line allowed, so it stays bounded too.
    const std::size_t window = std::min(data.size(), kMaxLineLength + 1);
    const std::size_t from = std::min(scan_offset_, window);
    const void* found = std::memchr(data.data() + from, '\n', window - from);
    if (found == nullptr) {
        if (data.size() > kMaxLineLength) {
            scan_offset_ = 0;
            input.reset();
            return StratumError{"line longer than " + std::to_string(kMaxLineLength) + " bytes"};
        }
        scan_offset_ = data.size();
        return NoMessageYet{};
    }
    scan_offset_ = 0;
    const std::size_t length = static_cast<const char*>(found) - data.data();

    if (!parser_) parser_ = std::make_unique<Parser>();
    // Parsed in place: the line stays in the buffer until its values have been copied out.
    auto decoded = decode_line(parser_->dom, data.substr(0, length));
    input.consume(length + 1);
    if (input.spare() < kSpareAfterLine) input.reserve(kSpareAfterLine);

    if (auto* message = std::get_if<StratumMessage>(&decoded)) return std::move(*message);
    return std::get<StratumError>(std::move(decoded));
}

}  // namespace tazmer::stratum
