/*
 * Builds JSON text by appending to one string, while a stack of flags, one per open container,
 * decides where commas go. Values and opening brackets first pass through before_value; key writes
 * its own comma and leaves a mark that the next value consumes. Misuse that this state reveals
 * throws InternalError before anything is appended.
 */
#include "orv/common/json.hpp"

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"

namespace orv::json {

std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xf]);
                } else {
                    out.push_back(ch);  // UTF-8 bytes pass through unchanged
                }
        }
    }
    out.push_back('"');
    return out;
}

void Writer::before_value() {
    // The key has already written any comma, so its value must not add another.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) {
        if (!out_.empty()) throw InternalError("json writer: a second top-level value");
        return;
    }
    // For [1,2] the first value finds true and writes no comma; the second finds false and writes
    // one.
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
}

Writer& Writer::begin_object() {
    // Must run before the push, since the comma depends on the enclosing container's flag, not the
    // new one's.
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    // A pending key still lacks its value, so closing is refused then too.
    if (first_.empty() || after_key_) throw InternalError("json writer: unbalanced end_object");
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    if (first_.empty() || after_key_) throw InternalError("json writer: unbalanced end_array");
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view k) {
    if (first_.empty() || after_key_) throw InternalError("json writer: key outside an object");
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    out_ += quote(k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::value(double v) {
    before_value();
    out_ += format::json_number(v);
    return *this;
}

Writer& Writer::value_f32(float v) {
    before_value();
    // The float overload writes 0.1f as 0.1; widened to double it would print 0.10000000149011612.
    out_ += format::json_number(v);
    return *this;
}

Writer& Writer::value(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::value(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::value(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::value(std::string_view s) {
    before_value();
    out_ += quote(s);
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::values(const std::vector<double>& v) {
    // An empty vector gives []; non-finite elements become null, so positions are kept.
    begin_array();
    for (double x : v) value(x);
    return end_array();
}

}  // namespace orv::json
