#include "orv/common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "orv/common/errors.hpp"

namespace orv::format {
namespace {

// A finite value as its shortest round-trip decimal: value = ±d1.d2d3… × 10^exp10.
struct Decimal {
    bool negative = false;
    std::string digits;  // no leading zeros except for the value zero ("0")
    int exp10 = 0;
};

Decimal parse_scientific(std::string_view text) {
    // std::to_chars scientific output: [-]d[.ddd]e±XX
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    for (; i < text.size() && text[i] != 'e'; ++i)
        if (text[i] != '.') d.digits.push_back(text[i]);
    if (i >= text.size() || d.digits.empty()) throw InternalError("unexpected float text: " + std::string(text));
    ++i;  // 'e'
    int sign = 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') sign = -1;
        ++i;
    }
    int e = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), e);
    if (ec != std::errc() || p != text.data() + text.size())
        throw InternalError("unexpected float text: " + std::string(text));
    d.exp10 = sign * e;
    return d;
}

template <class F>
Decimal shortest(F v) {
    // 64 bytes hold the longest shortest-scientific text of a double (about 24 chars).
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) throw InternalError("float formatting failed");
    return parse_scientific(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// Digits placed around the decimal point, never an exponent.
std::string positional(const Decimal& d, bool keep_fraction) {
    std::string out;
    if (d.negative) out.push_back('-');
    const long n = static_cast<long>(d.digits.size());
    const long int_len = static_cast<long>(d.exp10) + 1;  // digits before the point
    if (int_len <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-int_len), '0');
        out += d.digits;
    } else if (int_len >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(int_len - n), '0');
        if (keep_fraction) out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(int_len));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(int_len), std::string::npos);
    }
    return out;
}

// "1e-7", "1.5e16", "-2.5e-6": no plus sign, no padding of the exponent.
std::string exponential(const Decimal& d) {
    std::string out;
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(d.exp10);
    return out;
}

bool is_zero(const Decimal& d) { return d.digits == "0"; }

template <class F>
std::string non_finite(F v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

// Debug form: exponent for non-zero magnitudes below 1e-4 or from 1e16 on.
template <class F>
std::string debug_impl(F v) {
    if (!std::isfinite(v)) return non_finite(v);
    const Decimal d = shortest(v);
    if (!is_zero(d) && (d.exp10 < -4 || d.exp10 >= 16)) return exponential(d);
    return positional(d, true);
}

// JSON: positional from 1e-5 up to (not including) 1e16, the usual range of
// shortest-float JSON writers; exponent form outside it keeps texts short.
template <class F>
std::string json_impl(F v) {
    if (!std::isfinite(v)) return "null";
    const Decimal d = shortest(v);
    if (!is_zero(d) && (d.exp10 < -5 || d.exp10 >= 16)) return exponential(d);
    return positional(d, true);
}

template <class F>
std::string plain_impl(F v) {
    if (!std::isfinite(v)) return non_finite(v);
    return positional(shortest(v), false);
}

}  // namespace

std::string plain(double v) { return plain_impl(v); }
std::string plain_f32(float v) { return plain_impl(v); }

std::string debug(double v) { return debug_impl(v); }
std::string debug(float v) { return debug_impl(v); }

std::string debug_optional(std::optional<double> v) {
    if (!v) return "None";
    return "Some(" + debug(*v) + ")";
}

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    if (decimals < 0) decimals = 0;
    // The integer part of a double has at most 309 digits; sign, point and the
    // requested decimals come on top.
    std::string buf(static_cast<std::size_t>(decimals) + 330, '\0');
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
    if (ec != std::errc()) throw InternalError("float formatting failed");
    buf.resize(static_cast<std::size_t>(end - buf.data()));
    return buf;
}

std::string debug_array(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += debug(v[i]);
    }
    out += "], shape=[" + std::to_string(v.size()) + "], strides=[1], layout=CFcf (0xf), const ndim=1";
    return out;
}

std::string json_number(double v) { return json_impl(v); }
std::string json_number(float v) { return json_impl(v); }

}  // namespace orv::format
