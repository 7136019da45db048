// The writing half of the codec: compact JSON in a fixed member order, written by hand
// because the exact bytes are part of the protocol.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "stratum/message/codec.hpp"

namespace tazmer::stratum {
namespace {

// Appends compact JSON to a borrowed string. first_ records whether the next key needs a leading
// comma. Call order is not checked, so callers must pair objects and keys themselves.
class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() {
        out_.push_back('{');
        first_ = true;
    }
    // Clearing first_ here means a key written after a nested object closes gets its comma.
    // begin_object resets first_, so a nested object's first key has none.
    void end_object() {
        out_.push_back('}');
        first_ = false;
    }
    void key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        string(name);
        out_.push_back(':');
    }

    // There is one overload per field width, so each value reaches to_chars in its own type and a
    // uint32 argument is not ambiguous between the other two.
    void integer(std::int64_t value) { number(value); }
    void integer(std::uint64_t value) { number(value); }
    void integer(std::uint32_t value) { number(value); }

    void string(std::string_view text) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        for (const char c : text) {
            // The unsigned copy makes the below-0x20 test correct where char is signed. Bytes of
            // 0x80 and above are copied raw, so UTF-8 passes through unchanged.
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    if (byte < 0x20) {
                        out_ += "\\u00";
                        out_.push_back(kHex[byte >> 4]);
                        out_.push_back(kHex[byte & 0xf]);
                    } else {
                        out_.push_back(c);
                    }
            }
        }
        out_.push_back('"');
    }

  private:
    template <class Integer>
    void number(Integer value) {
        // 24 bytes hold the longest 64-bit value (20 digits, or 19 plus a sign), so to_chars
        // cannot run out of room.
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        out_.append(digits, result.ptr);
    }

    std::string& out_;
    bool first_ = true;
};

void write_header(JsonWriter& json, std::int64_t id, const std::string& method) {
    json.key("id");
    json.integer(id);
    json.key("method");
    json.string(method);
}

void write_body(JsonWriter& json, const MiningSubscribeBody& body) {
    json.key("version");
    json.integer(body.version);
    json.key("name");
    json.string(body.name);
    json.key("publicAddress");
    json.string(body.publicAddress);
}

void write_body(JsonWriter& json, const MiningSubscribedBody& body) {
    json.key("clientId");
    json.integer(body.clientId);
    json.key("graffiti");
    json.string(body.graffiti);
}

void write_body(JsonWriter& json, const MiningSetTargetBody& body) {
    json.key("target");
    json.string(body.target);
}

void write_body(JsonWriter& json, const MiningNotifyBody& body) {
    json.key("miningRequestId");
    json.integer(body.miningRequestId);
    json.key("header");
    json.string(body.header);
}

void write_body(JsonWriter& json, const MiningSubmitBody& body) {
    json.key("miningRequestId");
    json.integer(body.miningRequestId);
    json.key("randomness");
    json.string(body.randomness);
}

// Writes, for example,
// {"id":1,"method":"mining.subscribe","body":{"version":1,"name":"w","publicAddress":"a"}}, with
// members always in this order.
template <class Message>
void write_message(JsonWriter& json, const Message& message) {
    json.begin_object();
    write_header(json, message.id, message.method);
    if constexpr (requires { message.body; }) {
        json.key("body");
        json.begin_object();
        write_body(json, message.body);
        json.end_object();
    }
    json.end_object();
}

}  // namespace

// The message is built in its own buffer, then appended whole with the line feed that frames it.
// output may already hold earlier lines and is only ever appended to.
void StratumMessageCodec::encode(const StratumMessage& message, std::string& output) const {
    std::string line;
    line.reserve(128);
    JsonWriter json(line);
    std::visit([&](const auto& m) { write_message(json, m); }, message);
    output += line;
    output.push_back('\n');
}

}  // namespace tazmer::stratum
