/*
 * Checks the readers that take one member out of a request object. Each case puts a JSON value
 * text under key "k" and compares what str, num or u64 return, including for a missing key or an
 * input that is not an object. A value that cannot be used gives an empty string, the fallback, or
 * zero.
 */
#include "main/args.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarn {
namespace {

using nlohmann::json;

// The value text is spliced in raw, so string cases carry their own JSON quotes.
json req(const std::string& valueJson) { return json::parse("{\"k\":" + valueJson + "}"); }

TEST(RequestArgs, StrTakesOnlyStrings) {
    struct Case { const char* value; const char* want; };
    const Case cases[] = {{"5", ""}, {"\"\"", ""}, {"null", ""}, {"[1]", ""}, {"\"A1\"", "A1"}, {"{}", ""}};
    // Only a JSON string comes back as itself; numbers, null, arrays and objects all read as
    // empty.
    for (const Case& c : cases) EXPECT_EQ(str(req(c.value), "k"), c.want) << c.value;
    EXPECT_EQ(str(json::object(), "k"), "");
    // Arrays and bare strings are not objects, so no key is found in them.
    EXPECT_EQ(str(json::array({"k"}), "k"), "");
    EXPECT_EQ(str(json("k"), "k"), "");
}

TEST(RequestArgs, NumTakesFiniteNumbersOfAnyKind) {
    struct Case { const char* value; double want; };
    // Booleans, strings and null give the fallback 1; numbers of every kind, signed, unsigned or
    // floating, convert to double.
    const Case cases[] = {{"true", 1}, {"\"0.5\"", 1}, {"null", 1},  {"0", 0},
                          {"-3", -3},  {"2.5", 2.5},   {"-0", 0},    {"18446744073709551615", 18446744073709551615.0},
                          {"1e308", 1e308}};
    for (const Case& c : cases) EXPECT_EQ(num(req(c.value), "k", 1), c.want) << c.value;
    EXPECT_EQ(num(json::object(), "k", 1), 1);
    json nan = json::object();
    nan["k"] = std::numeric_limits<double>::quiet_NaN();
    // NaN and infinity are not finite, so the fallback 7 is returned.
    EXPECT_EQ(num(nan, "k", 7), 7);
    nan["k"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(num(nan, "k", 7), 7);
}

TEST(RequestArgs, U64ReadsIdentifiers) {
    struct Case { const char* value; std::uint64_t want; };
    // Negatives and 2^64 give 0. Floating values are truncated, so 3.99 gives 3, but only below
    // 9e15: 9e15 and 1e16 give 0, while the integer literal 10000000000000000 is kept.
    const Case cases[] = {{"7", 7},
                          {"-7", 0},
                          {"0", 0},
                          {"-0", 0},
                          {"18446744073709551615", 18446744073709551615ull},
                          {"18446744073709551616", 0},
                          {"3.99", 3},
                          {"0.5", 0},
                          {"-1.5", 0},
                          {"8.999e15", 8999000000000000ull},
                          {"9e15", 0},
                          {"10000000000000000", 10000000000000000ull},
                          {"1e16", 0},
                          {"true", 0},
                          {"\"12\"", 0},
                          {"null", 0}};
    for (const Case& c : cases) EXPECT_EQ(u64(req(c.value), "k"), c.want) << c.value;
    EXPECT_EQ(u64(json::object(), "k"), 0u);
}

}  // namespace
}  // namespace zarn
