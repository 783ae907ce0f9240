/*
 * Pins the exact text that the orv::format functions give for numbers. Two tests feed vector files
 * through all_rows_match: the first field of a row holds the bits of a number in hex, f64 or f32
 * turns them into a value, and each Column renders it and compares the text with its own field.
 * The remaining tests spell out their cases inline: thresholds for exponents, non-finite values,
 * rounding, and the debug text of optionals and arrays.
 */
#include "orv/common/format.hpp"

#include <gtest/gtest.h>

#include "vector_files.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orv::format::debug;
using orv::format::fixed;
using orv::format::json_number;
using orv::format::plain;

using orv::testing::read_tsv;

// The index counts fields of a row, where field 0 is the input, so expected texts start at 1.
// render takes the hex text rather than a number, which lets one checker serve both float widths.
struct Column {
    std::size_t index;
    const char* name;
    std::function<std::string(const std::string& bits)> render;
};

// Every row of a vector file against the given renderings; names the first mismatch.
::testing::AssertionResult all_rows_match(const std::string& file, std::size_t min_rows,
                                          const std::vector<Column>& columns) {
    const auto rows = read_tsv(file);
    // Without a minimum, a file that yields no rows would pass, as the loop below would compare
    // nothing.
    if (rows.size() < min_rows)
        return ::testing::AssertionFailure() << file << ": expected at least " << min_rows << " rows, read "
                                             << rows.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const auto& c : columns) {
            // Must come before the reads below; with an index of 1 or more it also covers field 0.
            if (rows[r].size() <= c.index)
                return ::testing::AssertionFailure() << file << " row " << r << ": missing column " << c.name;
            const std::string got = c.render(rows[r][0]);
            if (got != rows[r][c.index])
                return ::testing::AssertionFailure() << file << " row " << r << " (bits " << rows[r][0] << ") "
                                                     << c.name << ": expected \"" << rows[r][c.index]
                                                     << "\", got \"" << got << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

// Bits in hex keep -0.0, subnormals and NaN payloads exact; 3ff0000000000000 becomes 1.0.
double f64(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }
float f32(const std::string& hex) {
    // bit_cast needs equal sizes and unsigned long may have 64 bits, so the value is narrowed
    // first; 3f800000 becomes 1.0f.
    return std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
}

TEST(Format, Float64VectorFile) {
    EXPECT_TRUE(all_rows_match("number_text.tsv", 50,
                               {
                                   {1, "plain", [](const std::string& b) { return plain(f64(b)); }},
                                   {2, "debug", [](const std::string& b) { return debug(f64(b)); }},
                                   {3, "fixed 6", [](const std::string& b) { return fixed(f64(b), 6); }},
                                   {4, "fixed 2", [](const std::string& b) { return fixed(f64(b), 2); }},
                               }));
}

TEST(Format, Float32VectorFile) {
    EXPECT_TRUE(all_rows_match("number_text_f32.tsv", 20,
                               {
                                   {1, "plain", [](const std::string& b) { return orv::format::plain_f32(f32(b)); }},
                                   {2, "debug", [](const std::string& b) { return debug(f32(b)); }},
                               }));
}

TEST(Format, JsonNumbersAlwaysHaveFractionOrExponentAndNonFiniteIsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    // Neighbours on both sides of each switch of notation: 1e-5 is still written out while 9.99e-6
    // takes an exponent, and 9999999999999998.0 is the last double below 1e16.
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},       {0.01, "0.01"},     {1e-7, "1e-7"},   {-0.0, "-0.0"},         {0.0, "0.0"},
        {0.25, "0.25"},     {1e-5, "0.00001"},  {9.99e-6, "9.99e-6"}, {1e16, "1e16"},     {1.5e300, "1.5e300"},
        {9999999999999998.0, "9999999999999998.0"}, {inf, "null"}, {-inf, "null"}, {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_number(c.v), c.text) << c.v;
    // Each finite text reads back as the same value.
    for (double v : {0.1, 1.0 / 3.0, 2.2250738585072014e-308, 5e-324, 1.7976931348623157e308, -123.456e-9}) {
        const std::string t = json_number(v);
        double back = 0.0;
        // If parsing fails, back stays 0.0, which equals none of the values, so the comparison
        // still fails.
        std::from_chars(t.data(), t.data() + t.size(), back);
        EXPECT_EQ(back, v) << t;
    }

    EXPECT_EQ(json_number(0.1f), "0.1");  // the 32-bit text, not 0.10000000149011612
    EXPECT_EQ(json_number(1.0f), "1.0");
    EXPECT_EQ(json_number(1e-7f), "1e-7");
    EXPECT_EQ(json_number(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(Format, FixedHandlesLargeDecimalCountsAndNonFinite) {
    // The digits continue the exact binary value of 0.1 instead of padding its shortest text with
    // zeros.
    EXPECT_EQ(fixed(0.1, 20), "0.10000000000000000555");
    EXPECT_EQ(fixed(2.5, 0), "2");  // ties to even
    EXPECT_EQ(fixed(3.5, 0), "4");
    EXPECT_EQ(fixed(std::nan(""), 6), "NaN");
    EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 6), "-inf");
    // Sign, 309 integer digits, point and 3 decimals: 314 characters.
    EXPECT_EQ(fixed(-1.7976931348623157e308, 3).size(), 1 + 309 + 1 + 3);
}

TEST(Format, OptionalAndArrayDebugText) {
    EXPECT_EQ(orv::format::debug_optional(std::nullopt), "None");
    EXPECT_EQ(orv::format::debug_optional(3.0), "Some(3.0)");
    // The debug text takes an exponent here, where json_number writes 0.00001.
    EXPECT_EQ(orv::format::debug_optional(1e-5), "Some(1e-5)");
    EXPECT_EQ(orv::format::debug_array({1.0, 2.5, -1e20}),
              "[1.0, 2.5, -1e20], shape=[3], strides=[1], layout=CFcf (0xf), const ndim=1");
    // An empty array changes only the values and the shape; stride and layout read as for a filled
    // one.
    EXPECT_EQ(orv::format::debug_array({}), "[], shape=[0], strides=[1], layout=CFcf (0xf), const ndim=1");
}

}  // namespace
