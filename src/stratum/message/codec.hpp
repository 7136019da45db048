#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "stratum/message/input_buffer.hpp"
#include "stratum/message/stratum_error.hpp"
#include "stratum/message/stratum_message.hpp"

namespace tazmer::stratum {

// Turns pool messages into JSON lines and lines back into messages. One codec serves one
// direction of one connection: decoding remembers how far it has already searched the
// input for a line feed.
class StratumMessageCodec {
  public:
    // The longest line accepted. Legitimate lines are a few hundred bytes; the cap keeps a
    // peer that never sends a line feed from growing the input buffer without bound.
    static constexpr std::size_t kMaxLineLength = 65536;
    static constexpr const char* kNoMatchText =
        "data did not match any variant of untagged enum StratumMessage";

    StratumMessageCodec();
    ~StratumMessageCodec();
    StratumMessageCodec(StratumMessageCodec&&) noexcept;
    StratumMessageCodec& operator=(StratumMessageCodec&&) noexcept;

    // Appends one compact JSON line, ended by a line feed.
    void encode(const StratumMessage& message, std::string& output) const;

    struct NoMessageYet {
        bool operator==(const NoMessageYet&) const = default;
    };
    using DecodeResult = std::variant<NoMessageYet, StratumMessage, StratumError>;
    // Consumes at most one line from the front of `input`. An error always consumes the
    // offending line (or, for an over-long line, everything buffered).
    DecodeResult decode(InputBuffer& input);

    // Bytes at the front of the input already known to hold no line feed.
    std::size_t scan_offset() const noexcept { return scan_offset_; }

  private:
    struct Parser;
    std::unique_ptr<Parser> parser_;  // created on first decode; writers never need it
    std::size_t scan_offset_ = 0;
};

}  // namespace tazmer::stratum
