// The reading half of the codec. A record matches when the value has every field it
// names, each of an accepted type, and none of them twice; keys the record does not name
// are ignored. Records may also arrive as an array of their field values in wire order.

#include "stratum/message/message_decoder.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "stratum/message/codec.hpp"

namespace tazmer::stratum {
namespace {

namespace dom = simdjson::dom;
using simdjson::dom::element_type;

template <std::size_t N>
using Fields = std::array<dom::element, N>;

// Returns one element per name, where slot i holds names[i]. For an object, every key is compared
// against every name. For an array, items are taken by position. Any other JSON type yields
// nullopt.
template <std::size_t N>
std::optional<Fields<N>> fields_of(dom::element value,
                                   const std::array<std::string_view, N>& names) {
    Fields<N> found{};
    dom::object object;
    if (value.get_object().get(object) == simdjson::SUCCESS) {
        std::array<bool, N> seen{};
        for (const dom::key_value_pair field : object) {
            for (std::size_t i = 0; i < N; ++i) {
                if (field.key != names[i]) continue;
                // A repeated key fails the record rather than letting the later value win, so
                // {"target":"a","target":"b"} yields nullopt.
                if (seen[i]) return std::nullopt;
                seen[i] = true;
                found[i] = field.value;
            }
        }
        for (const bool s : seen) {
            if (!s) return std::nullopt;
        }
        return found;
    }
    dom::array array;
    if (value.get_array().get(array) == simdjson::SUCCESS) {
        std::size_t i = 0;
        for (const dom::element item : array) {
            // An array with more than N items fails as soon as the extra item appears. Surplus
            // values are never ignored here, unlike unknown object keys.
            if (i == N) return std::nullopt;
            found[i++] = item;
        }
        // Too few items fails as well, so [5] cannot fill a two-field record.
        if (i != N) return std::nullopt;
        return found;
    }
    return std::nullopt;
}

// Only INT64 is accepted. A UINT64 element (above INT64_MAX), a double such as 1.0, or a quoted
// number all yield nullopt.
std::optional<std::int64_t> as_int64(dom::element value) {
    if (value.type() != element_type::INT64) return std::nullopt;
    // The type check above guarantees that get_int64 succeeds, so the value is read without
    // checking for an error.
    return std::int64_t(value.get_int64().value_unsafe());
}

// simdjson stores a non-negative integer that fits in int64 as INT64, so that case is accepted as
// well. For example, 5 arrives as INT64 and converts, while -1 fails.
std::optional<std::uint64_t> as_uint64(dom::element value) {
    if (value.type() == element_type::UINT64) return value.get_uint64().value_unsafe();
    const auto signed_value = as_int64(value);
    if (!signed_value || *signed_value < 0) return std::nullopt;
    return std::uint64_t(*signed_value);
}

std::optional<std::uint32_t> as_uint32(dom::element value) {
    const auto wide = as_uint64(value);
    // Narrowing rejects rather than wraps: 4294967296 yields nullopt instead of 0.
    if (!wide || *wide > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::uint32_t(*wide);
}

std::optional<std::string> as_text(dom::element value) {
    if (value.type() != element_type::STRING) return std::nullopt;
    return std::string(value.get_string().value_unsafe());
}

// The unused null pointer only selects the overload by body type, so read_message can call
// read_body for any message. The body itself may be an object or a positional array.
std::optional<MiningSubscribeBody> read_body(dom::element value, const MiningSubscribeBody*) {
    const auto f = fields_of<3>(value, {"version", "name", "publicAddress"});
    if (!f) return std::nullopt;
    auto version = as_int64((*f)[0]);
    auto name = as_text((*f)[1]);
    auto address = as_text((*f)[2]);
    if (!version || !name || !address) return std::nullopt;
    return MiningSubscribeBody{*version, std::move(*name), std::move(*address)};
}

std::optional<MiningSubscribedBody> read_body(dom::element value, const MiningSubscribedBody*) {
    const auto f = fields_of<2>(value, {"clientId", "graffiti"});
    if (!f) return std::nullopt;
    auto client_id = as_uint64((*f)[0]);
    auto graffiti = as_text((*f)[1]);
    if (!client_id || !graffiti) return std::nullopt;
    return MiningSubscribedBody{*client_id, std::move(*graffiti)};
}

std::optional<MiningSetTargetBody> read_body(dom::element value, const MiningSetTargetBody*) {
    const auto f = fields_of<1>(value, {"target"});
    if (!f) return std::nullopt;
    auto target = as_text((*f)[0]);
    if (!target) return std::nullopt;
    return MiningSetTargetBody{std::move(*target)};
}

std::optional<MiningNotifyBody> read_body(dom::element value, const MiningNotifyBody*) {
    const auto f = fields_of<2>(value, {"miningRequestId", "header"});
    if (!f) return std::nullopt;
    auto request_id = as_uint32((*f)[0]);
    auto header = as_text((*f)[1]);
    if (!request_id || !header) return std::nullopt;
    return MiningNotifyBody{*request_id, std::move(*header)};
}

std::optional<MiningSubmitBody> read_body(dom::element value, const MiningSubmitBody*) {
    const auto f = fields_of<2>(value, {"miningRequestId", "randomness"});
    if (!f) return std::nullopt;
    auto request_id = as_uint32((*f)[0]);
    auto randomness = as_text((*f)[1]);
    if (!request_id || !randomness) return std::nullopt;
    return MiningSubmitBody{*request_id, std::move(*randomness)};
}

template <class Message>
std::optional<Message> read_message(dom::element value) {
    // A message with a body needs three fields, and one without needs only id and method. An extra
    // body key on the short form is ignored like any other unknown key.
    if constexpr (requires(Message m) { m.body; }) {
        const auto f = fields_of<3>(value, {"id", "method", "body"});
        if (!f) return std::nullopt;
        auto id = as_int64((*f)[0]);
        auto method = as_text((*f)[1]);
        if (!id || !method) return std::nullopt;
        using Body = decltype(Message::body);
        // The method text is never compared with the record's kind; matching is by shape alone.
        auto body = read_body((*f)[2], static_cast<const Body*>(nullptr));
        if (!body) return std::nullopt;
        return Message{*id, std::move(*method), std::move(*body)};
    } else {
        const auto f = fields_of<2>(value, {"id", "method"});
        if (!f) return std::nullopt;
        auto id = as_int64((*f)[0]);
        auto method = as_text((*f)[1]);
        if (!id || !method) return std::nullopt;
        return Message{*id, std::move(*method)};
    }
}

// The first alternative of the variant, in declaration order, that the value matches.
template <std::size_t I = 0>
std::optional<StratumMessage> match(dom::element value) {
    // All six alternatives have failed; decode_line turns this into the no-match error.
    if constexpr (I == std::variant_size_v<StratumMessage>) {
        return std::nullopt;
    } else {
        using Message = std::variant_alternative_t<I, StratumMessage>;
        // Since only shape counts, order decides. {"id":1,"method":"mining.notify","body":[5,"x"]}
        // fails the subscribe body (three items needed), then fits MiningSubscribedBody as
        // clientId 5 and graffiti "x" before the notify record is tried.
        if (auto message = read_message<Message>(value)) {
            return StratumMessage{std::in_place_index<I>, std::move(*message)};
        }
        return match<I + 1>(value);
    }
}

// A well-formed number the parser cannot hold: an integer beyond 64 bits, or a value
// beyond a double's range. Malformed numbers stay as they are and fail the line.
bool oversized(std::string_view token) {
    const char* first = token.data();
    const char* last = token.data() + token.size();
    std::errc ec{};
    // Any '.', 'e' or 'E' sends the token to double parsing, so 1e400 counts as oversized while
    // 1e5 does not.
    if (token.find_first_of(".eE") != std::string_view::npos) {
        double value = 0;
        ec = std::from_chars(first, last, value).ec;
    } else if (token.front() == '-') {
        std::int64_t value = 0;
        ec = std::from_chars(first, last, value).ec;
    } else {
        // A non-negative integer uses uint64, the widest integer the parser holds, so
        // 18446744073709551616 is oversized.
        std::uint64_t value = 0;
        ec = std::from_chars(first, last, value).ec;
    }
    // Only out-of-range counts. A token from_chars cannot start on, such as "-" alone, returns
    // false and is copied unchanged, so reparsing fails as before.
    return ec == std::errc::result_out_of_range;
}

// The line with every number the parser cannot hold written as null, outside strings.
// A record that names such a field then fails to match (null is no number), while one
// that does not name it ignores it, as it ignores every unknown key.
std::optional<std::string> without_oversized_numbers(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    bool changed = false;
    bool in_string = false;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (in_string) {
            out += c;
            // A backslash copies the following byte too, so an escaped quote (\") does not end the
            // string.
            if (c == '\\' && i + 1 < line.size()) {
                out += line[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // The token spans every digit, sign, dot and exponent letter, so a malformed run such
            // as 1.2.3 is taken whole and judged once.
            const auto end = line.find_first_not_of("0123456789+-.eE", i);
            const std::string_view token =
                line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
            if (oversized(token)) {
                out += "null";
                changed = true;
            } else {
                out += token;
            }
            i += token.size();
            continue;
        }
        out += c;
        ++i;
    }
    // Nothing was replaced, so decode_line keeps the original error instead of reparsing an
    // identical line.
    if (!changed) return std::nullopt;
    return out;
}

}  // namespace

std::variant<StratumMessage, StratumError> decode_line(dom::parser& parser, std::string_view line) {
    dom::element root;
    // The false flag tells simdjson not to copy the input into a padded buffer of its own. That is
    // why the caller must provide the padding after line.
    auto error = parser.parse(line.data(), line.size(), false).get(root);
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) {
        // A number wider than 64 bits fails the whole document; under a key no record
        // uses, it must not cost the line.
        if (const auto rewritten = without_oversized_numbers(line)) {
            // Passed as a std::string, the rewritten text is copied by simdjson when needed. A DOM
            // parse keeps its values in the parser, so root remains usable after rewritten is
            // destroyed.
            error = parser.parse(*rewritten).get(root);
        }
    }
    // The parser's own message becomes the error text.
    if (error) return StratumError{simdjson::error_message(error)};
    if (auto message = match(root)) return std::move(*message);
    return StratumError{StratumMessageCodec::kNoMatchText};
}

}  // namespace tazmer::stratum
