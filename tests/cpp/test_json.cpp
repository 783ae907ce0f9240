/*
 * Compares the JSON text built by quote and Writer with exact expected strings, and checks that
 * Writer throws InternalError when its calls come in an order that cannot form one document.
 * Writer's calls chain, so the test writes a whole document as one expression before reading the
 * text.
 */
#include "orv/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "orv/common/errors.hpp"

namespace {

using orv::json::quote;
using orv::json::Writer;

TEST(Json, QuoteEscapesQuotesBackslashesAndControlCharacters) {
    const struct {
        // A std::string keeps the NUL byte of the fifth case, which is built with an explicit
        // length of 4. The expected text has that byte escaped, so a C string is enough there.
        std::string in;
        const char* out;
    } cases[] = {
        {"", "\"\""},
        {"runs.db", "\"runs.db\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x00z", 4), "\"\\u0001\\u001f\\u0000z\""},
        {"/\x7f", "\"/\x7f\""},
        {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},  // UTF-8 passes through
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(Json, WriterNestsContainersWithCommasAndNoWhitespace) {
    Writer w;
    // As a double the largest uint64 would round up to 18446744073709551616, and 0.1f widened to
    // double would show extra digits. JSON has no infinity or NaN, so both become null.
    w.begin_object()
        .key("a").value(std::uint64_t{18446744073709551615ULL})
        .key("b").value(std::int64_t{-3})
        .key("c").begin_array().value(1.0).value(std::numeric_limits<double>::infinity()).null().end_array()
        .key("d").begin_object().end_object()
        .key("e").begin_array().end_array()
        .key("f").value(true)
        .key("g").value("x\"y")
        .key("h").value_f32(0.1f)
        .key("i").values({0.5, 1.25, std::nan("")})
        .key("j").begin_array().begin_object().key("score").value(0.5).key("tree_id").value(3).end_object()
                 .begin_object().end_object().end_array()
        .key("k").value(7u)
        .end_object();
    EXPECT_EQ(w.str(),
              "{\"a\":18446744073709551615,\"b\":-3,\"c\":[1.0,null,null],\"d\":{},\"e\":[],\"f\":true,"
              "\"g\":\"x\\\"y\",\"h\":0.1,\"i\":[0.5,1.25,null],\"j\":[{\"score\":0.5,\"tree_id\":3},{}],\"k\":7}");
    EXPECT_EQ(w.take().back(), '}');
}

TEST(Json, WriterRejectsUnbalancedUse) {
    EXPECT_THROW(Writer().end_object(), orv::InternalError);
    EXPECT_THROW(Writer().end_array(), orv::InternalError);
    EXPECT_THROW(Writer().key("a"), orv::InternalError);
    // Closing is refused while a key still waits for its value.
    EXPECT_THROW(Writer().begin_object().key("a").end_object(), orv::InternalError);
    EXPECT_THROW(Writer().value(1.0).value(2.0), orv::InternalError);
}

}  // namespace
