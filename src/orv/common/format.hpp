// The number texts used in messages, reprs, JSON and files. Every number that
// reaches a user or a file goes through one of these.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::format {

// Plain decimal: shortest round-trip digits, never an exponent, no fraction for
// integral values (1.0 -> "1", 1e23 -> "100000000000000000000000"); NaN, inf, -inf.
std::string plain(double v);
std::string plain_f32(float v);  // the same rules on the shortest 32-bit text

// Debug form: shortest round-trip; integral values keep ".0"; exponent form for
// non-zero magnitudes below 1e-4 or at least 1e16 (1e-5, 1.5e16); NaN, inf, -inf.
std::string debug(double v);
std::string debug(float v);  // the same rules on the shortest 32-bit text

// "Some(<debug>)" or "None".
std::string debug_optional(std::optional<double> v);

// Fixed point with exactly `decimals` digits after the point, correctly rounded
// from the exact binary value (ties to even); NaN, inf, -inf.
std::string fixed(double v, int decimals);

// Debug text of a float vector, e.g. "[1.0, 2.5], shape=[2], strides=[1], layout=CFcf (0xf), const ndim=1".
std::string debug_array(const std::vector<double>& v);

// JSON number: shortest round-trip with a fraction or an exponent (1.0, 0.01, 1e-7);
// non-finite values are "null".
std::string json_number(double v);
std::string json_number(float v);  // shortest text that reads back as the same 32-bit float

}  // namespace orv::format
