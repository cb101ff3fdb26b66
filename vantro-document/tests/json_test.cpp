/*
 * Tests the JSON reader from three sides. parse_json builds a buffered Value with a start mark on
 * each value. JsonReader::skip_value only checks syntax. to_value_tree and to_buffered convert
 * between a buffered Value and a JsonValue tree. Errors are compared as the full rendered
 * ReadError text, message plus line and column, so any change in wording or position shows up
 * here. Number tests pin which kind each literal gets (U64, I64 or F64), the exact bits of each
 * double and the exact integer a whole float keeps. Skip and read are held to the same errors and
 * the same depth limit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vantro/document/json.hpp"

using namespace vantro::document;

namespace {

// Gives depth opening brackets and then as many closing ones, so nested(2) is "[[]]" and the list
// nesting equals depth.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

}  // namespace

// Each text must fail. The column is the count of characters read on the failing line, including
// the offending one. "" reports column 0, "[1,]" reports column 4 at the closing bracket, and "{}
// x" reports column 4 at the x. A leading byte-order mark is not skipped: its first byte is the
// unexpected value at column 1.
TEST(JsonSyntax, ErrorsCarryExactMessageAndPosition) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // nested(128) fails at its 128th opening bracket, so 127 levels is the deepest list nesting that
  // reads.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":[1,2,]}", "trailing comma at line 1 column 11"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+]", "invalid number at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e309", "number out of range at line 1 column 5"},
      {"1e99999999999", "number out of range at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n\n  @]", "expected value at line 3 column 3"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Message and position are compared as one string, so both must match exactly.
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
}

// An object counts as a level, so an object holding 126 nested lists is 127 levels and still
// reads.
TEST(JsonSyntax, DepthLimitReadsLevel127) {
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  // The syntax-only skip counts the same levels as a read, and an unbounded depth stops at the
  // 128th opening bracket instead of being walked.
  for (const std::string& text : {nested(127), "{\"a\": " + nested(126) + "}"}) {
    JsonReader reader(text);
    EXPECT_TRUE(reader.skip_value().has_value()) << text.size();
    EXPECT_TRUE(reader.finish().has_value());
  }
  // nested(3000000) must stop at the limit, with the same text a full read gives, instead of
  // walking every bracket.
  for (const std::string& text : {nested(128), "{\"a\": " + nested(127) + "}", nested(3000000)}) {
    JsonReader reader(text);
    auto s = reader.skip_value();
    ASSERT_FALSE(s.has_value()) << text.size();
    EXPECT_EQ(s.error().text(), parse_json(text).error().text());
  }
}

// Skip and read must give the same message and position for a trailing comma, a missing colon, a
// bad identifier, a leading zero and a bad escape.
TEST(JsonSyntax, SkipReportsTheSameErrors) {
  for (const char* text : {"[1,]", "{\"a\" 1}", "[tru]", "01", "\"\\x\""}) {
    JsonReader skipper(text);
    auto s = skipper.skip_value();
    auto p = parse_json(text);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), p.error().text()) << text;
  }
}

// Integers that fit u64 read as U64, and negatives that fit i64 read as I64. Everything else reads
// as F64: -0, fractions, exponents, and integers outside both ranges. So 2^64 becomes the double
// 18446744073709551616.0 rather than an error. Underflow gives zero, even with an exponent too
// large for any integer type.
TEST(JsonNumbers, ClassesAndPrescribedConversion) {
  // On failure this records the failure and returns a null Value, so the later assertions still
  // run.
  auto num = [](const char* text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
  };
  Value zero = num("-0");
  ASSERT_EQ(zero.kind(), Value::Kind::F64);
  EXPECT_TRUE(std::signbit(zero.as_f64()));
  EXPECT_EQ(num("18446744073709551615").as_u64(), 18446744073709551615ull);
  Value big = num("18446744073709551616");
  ASSERT_EQ(big.kind(), Value::Kind::F64);
  EXPECT_EQ(big.as_f64(), 18446744073709551616.0);
  EXPECT_EQ(num("-9223372036854775808").as_i64(), INT64_MIN);
  EXPECT_EQ(num("-9223372036854775809").kind(), Value::Kind::F64);
  EXPECT_EQ(num("7").kind(), Value::Kind::U64);
  EXPECT_EQ(num("-7").as_i64(), -7);
  EXPECT_EQ(num("1.0").kind(), Value::Kind::F64);
  EXPECT_EQ(num("1e-400").as_f64(), 0.0);
  EXPECT_EQ(num("0e99999999999").as_f64(), 0.0);
  EXPECT_EQ(num("1e-99999999999").as_f64(), 0.0);
}

// A float is the double nearest to its text (ties to even), whatever its digit count and exponent;
// below the smallest subnormal it is zero of its sign. Expected values from a correctly rounded
// reader, as hex floats.
TEST(JsonNumbers, FloatsAreTheNearestDouble) {
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"7.57e60", 0x1.2d7e1dedd9779p+202},
      {"9.262e175", 0x1.767a94c54537cp+584},
      {"-7.57e86", -0x1.85ab8c4c34dcdp+288},
      {"1e23", 0x1.52d02c7e14af6p+76},
      {"0.1", 0x1.999999999999ap-4},
      {"2.5e-3", 0x1.47ae147ae147bp-9},
      // Halfway between two doubles, and just above halfway.
      {"9007199254740993.0", 0x1.0000000000000p+53},
      {"9007199254740993.0000000000000000000001", 0x1.0000000000001p+53},
      {"1.00000000000000011102230246251565404236316680908203125", 0x1.0000000000000p+0},
      {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p+0},
      // Integers beyond 64 bits and significands beyond 19 digits.
      {"18446744073709551617", 0x1.0000000000000p+64},
      {"123456789012345678901234567890e-5", 0x1.056e0f36a6444p+80},
      // The ends of the range: subnormals, the halfway point below the least one, the largest.
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"8.5e-310", 0x0.09c78a13fa46ep-1022},
      {"2.4703282292062328e-324", 0x0.0000000000001p-1022},
      {"2.4703282292062327e-324", 0.0},
      {"-1e-400", -0.0},
      {"1.7976931348623158e308", 0x1.fffffffffffffp+1023},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    // The ASSERT_TRUE message only calls error() when v holds no value.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    ASSERT_EQ(v->kind(), Value::Kind::F64) << c.text;
    // Comparing bit patterns tells -0.0 from 0.0, so losing the sign of an underflowed negative is
    // caught.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_f64()), std::bit_cast<std::uint64_t>(c.want))
        << c.text << " read as " << v->as_f64();
  }
  // This text lies past the largest double and is refused, not read as infinity; the column is its
  // full length, 22.
  EXPECT_EQ(parse_json("1.7976931348623159e308").error().text(), "number out of range at line 1 column 22");
}

// A float whose text is a whole number from -2^63 to 2^64 - 1 keeps that integer exactly, however
// it is spelled; other floats hold none. The integer survives the value tree, and two floats of
// one double holding different integers differ.
TEST(JsonNumbers, WholeFloatsKeepTheirInteger) {
  using I = std::optional<ExactInteger>;
  // ExactInteger holds a magnitude and a negative flag. -2^63 is magnitude 9223372036854775808
  // with the flag set, and -0.0 keeps magnitude 0 with the flag clear.
  const struct {
    const char* text;
    I want;
  } cases[] = {
      {"9007199254740993.0", ExactInteger{9007199254740993, false}},
      {"9.007199254740993e15", ExactInteger{9007199254740993, false}},
      {"90071992547409930E-1", ExactInteger{9007199254740993, false}},
      {"9223372036854775807.0", ExactInteger{9223372036854775807, false}},
      {"-9223372036854775808.000", ExactInteger{9223372036854775808ull, true}},
      {"18446744073709551615.0", ExactInteger{18446744073709551615ull, false}},
      {"184467440737095516150e-1", ExactInteger{18446744073709551615ull, false}},
      {"1844674407370955161.5e1", ExactInteger{18446744073709551615ull, false}},
      {"1e19", ExactInteger{10000000000000000000ull, false}},
      {"-0.0", ExactInteger{0, false}},
      {"0e-400", ExactInteger{0, false}},
      {"1.0", ExactInteger{1, false}},
      {"18446744073709551616.0", std::nullopt},
      {"-9223372036854775809.0", std::nullopt},
      {"1e20", std::nullopt},
      {"1.5", std::nullopt},
      {"1e-2", std::nullopt},
      {"9007199254740993.0000000000000000000001", std::nullopt},
      {"18446744073709551615.00000000000000000001", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  // Each expected integer must survive the parse, the conversion to the tree and the conversion
  // back to buffered.
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ASSERT_EQ(v->kind(), Value::Kind::F64) << c.text;
    EXPECT_EQ(v->exact_integer(), c.want) << c.text;
    EXPECT_EQ(to_value_tree(*v).exact_integer(), c.want) << c.text;
    EXPECT_EQ(to_buffered(to_value_tree(*v)).exact_integer(), c.want) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->exact_integer(), (I{ExactInteger{18446744073709551615ull, false}}));
  // Integer literals report an exact integer too: -5 is magnitude 5, negative.
  EXPECT_EQ(parse_json("-5")->exact_integer(), (I{ExactInteger{5, true}}));
  // 9007199254740993.0 and 9007199254740992.0 round to the same double, yet they compare unequal
  // because their exact integers differ. Two spellings of one integer compare equal.
  EXPECT_NE(*parse_json("9007199254740993.0"), *parse_json("9007199254740992.0"));
  EXPECT_EQ(*parse_json("9007199254740993.0"), *parse_json("9.007199254740993e15"));
  EXPECT_NE(to_value_tree(*parse_json("9007199254740993.0")), to_value_tree(*parse_json("9007199254740992.0")));
}

TEST(JsonStrings, BorrowedWithoutEscapesOwnedWithThem) {
  std::string text = R"({"plain":"abc","esc":"a\u00e9\ud83d\ude00\n","t\u0079pe":1})";
  auto v = parse_json(text);
  ASSERT_TRUE(v.has_value());
  const auto& e = v->entries();
  EXPECT_EQ(e[0].value.kind(), Value::Kind::Str);
  EXPECT_EQ(e[0].value.text().data(), text.data() + 10);
  EXPECT_EQ(e[1].value.kind(), Value::Kind::String);
  EXPECT_EQ(e[1].value.text(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(e[2].key.text(), "type");
}

TEST(JsonValueTree, ValuesCarryTheirStart) {
  auto v = parse_json("{\"a\": [1,\n   true]}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->mark(), (Mark{1, 1}));
  const Value& list = v->entries()[0].value;
  EXPECT_EQ(list.mark(), (Mark{1, 7}));
  EXPECT_EQ(list.items()[1].mark(), (Mark{2, 4}));
}

// The buffered map keeps all three entries in text order. The tree keeps one entry per key, in the
// first a's place with the last value, 3. The way back gives owned String keys, and a round trip
// equals the tree.
TEST(JsonValueTree, DuplicateKeysKeptInBufferMergedInTree) {
  auto v = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->entries().size(), 3u);
  JsonValue tree = to_value_tree(*v);
  ASSERT_EQ(tree.as_object().size(), 2u);
  EXPECT_EQ(tree.as_object()[0].first, "a");
  EXPECT_EQ(tree.as_object()[0].second.as_u64(), 3u);
  Value back = to_buffered(tree);
  EXPECT_EQ(back.entries()[0].key.kind(), Value::Kind::String);
  EXPECT_EQ(to_value_tree(back), tree);
}

// Builds a million-level nested sequence. The test passes only if destroying it at scope end does
// not take a stack frame per level.
TEST(JsonValueTree, DeepTreeIsDestroyedWithoutRecursion) {
  Value v = Value::null();
  for (int i = 0; i < 1000000; ++i) {
    Seq s;
    s.push_back(std::move(v));
    v = Value::seq(std::move(s));
  }
}

// from_text splits a trailing " at line L column C" into message and mark, and text() rebuilds the
// same string. Text without that suffix has no position to add back.
TEST(ReadErrorText, PositionTakenFromAnotherErrorText) {
  ReadError e = ReadError::from_text("bad thing at line 3 column 14");
  EXPECT_EQ(e.message, "bad thing");
  EXPECT_EQ(e.mark, (Mark{3, 14}));
  EXPECT_EQ(e.text(), "bad thing at line 3 column 14");
  EXPECT_EQ(ReadError::from_text("no position").text(), "no position");
}
