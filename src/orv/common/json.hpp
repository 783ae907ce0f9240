// Minimal compact JSON writer (no whitespace); numbers through orv::format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::json {

// Escapes a string as a JSON string literal, quotes included.
std::string quote(std::string_view s);

// Streaming writer; commas are inserted automatically.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);          // inside an object, before its value
    Writer& value(double v);                  // non-finite -> null
    Writer& value_f32(float v);               // shortest 32-bit text; non-finite -> null
    Writer& value(std::uint64_t v);
    Writer& value(std::int64_t v);
    Writer& value(bool v);
    Writer& value(std::string_view s);
    // Without these, a string literal would bind to value(bool) and an int or
    // unsigned would be ambiguous.
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(int v) { return value(static_cast<std::int64_t>(v)); }
    Writer& value(unsigned v) { return value(static_cast<std::uint64_t>(v)); }
    Writer& null();
    Writer& values(const std::vector<double>& v);  // a JSON array of numbers

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    std::vector<bool> first_;   // per open container: no element written yet
    bool after_key_ = false;
};

}  // namespace orv::json
