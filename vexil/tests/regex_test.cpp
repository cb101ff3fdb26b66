/*
 * Tests the regex front end and the lazily built automaton with table-driven gtest cases. Most
 * tables pair a pattern with inputs that must or must not match. Patterns are compiled either by
 * Regex::from_pattern or by a RegexBuilder (mk or mk_regex_pattern_mode, then to_regex_limited
 * with a fuel bound), and then queried with is_match or walk. Error cases check the error kind
 * and, when a message is given, the exact displayed text. Later tests look at internals: the
 * byte-class alphabet, the count of computed transitions, and the expressions mk_from_regex stores
 * in an ExprSet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vexil/builder.hpp"
#include "vexil/regex.hpp"

using namespace vexil;

namespace {

// One pattern, with inputs that must be accepted (yes) and inputs that must be rejected (no).
struct MatchCase {
  std::string pattern;
  std::vector<std::string> yes, no;
};

// is_match here requires the whole input to match, so "abc" rejects both "abcd" and "xabc".
// Escaped braces such as "a\\{,3\\}" are literal text, while the unescaped form is a syntax error
// in the Errors test.
TEST(Regex, MatchTable) {
  const MatchCase cases[] = {
      {"abc", {"abc"}, {"", "ab", "abcd", "xabc"}},
      {"a|b", {"a", "b"}, {"", "ab"}},
      {"a{2,3}", {"aa", "aaa"}, {"a", "aaaa"}},
      {"a{2,}", {"aa", "aaaaaaa"}, {"a"}},
      {"a{0}", {""}, {"a"}},
      {"[a-c]x", {"ax", "cx"}, {"dx", "a"}},
      {"[^a-c]", {"d", "\xC3\xA9", "\n"}, {"a", "", "\xFF"}},
      {".", {"a", "\xE2\x82\xAC"}, {"\n", "ab"}},
      {"(?s).", {"\n"}, {}},
      {"(?i)ab", {"ab", "AB", "aB"}, {"ac"}},
      {"(?i)k", {"k", "K", "\xE2\x84\xAA"}, {"x"}},
      {"(?i:a)b", {"Ab"}, {"AB"}},
      {"[èé]", {"\xC3\xA8", "\xC3\xA9"}, {"e"}},
      {"\\d+", {"0123", "\xD9\xA3"}, {"a", ""}},
      {"(?-u:\\d)", {"7"}, {"\xD9\xA3"}},
      {"\\p{Greek}+", {"\xCE\xB1\xCE\xB2"}, {"a"}},
      {"\\PL", {"1"}, {"a"}},
      {"[\\p{Lu}&&[A-C]]", {"B"}, {"D", "b"}},
      {"[a-z--[aeiou]]", {"b"}, {"a"}},
      {"[[:digit:]x]", {"5", "x"}, {"a"}},
      {"\\x41\\x{1F600}", {"A\xF0\x9F\x98\x80"}, {"A"}},
      {"a\\.b\\*", {"a.b*"}, {"axb"}},
      {"\\Qa.b\\E+", {"a.bbb"}, {"axb"}},
      {"(?P<name>x)(?<other>y)(?:z)", {"xyz"}, {"xy"}},
      {"(?x) a b # comment\n c", {"abc"}, {"a b c"}},
      {"^abc$", {"abc"}, {"xabc"}},
      {"", {""}, {"a"}},
      {"a\\{,3\\}", {"a{,3}"}, {"aaa"}},
      {"[\\u0041-\\u005A]+", {"ABZ"}, {"abc", "@"}},
      {"\\u00e9\\U0001F600", {"\xC3\xA9\xF0\x9F\x98\x80"}, {"e"}},
      {"\\u{1F600}[\\U{41}-\\U00000043]", {"\xF0\x9F\x98\x80" "B"}, {"\xF0\x9F\x98\x80" "D"}},
      {"x*?y", {"xxy", "y"}, {"x"}},
  };
  // ASSERT stops at the first pattern that fails to compile, because using rx below would
  // otherwise read an expected value that holds an error.
  for (const auto& c : cases) {
    auto rx = Regex::from_pattern(c.pattern);
    ASSERT_TRUE(rx.has_value()) << c.pattern << ": " << rx.error().display();
    for (const auto& s : c.yes) EXPECT_TRUE(rx->is_match(s)) << c.pattern << " should match " << s;
    for (const auto& s : c.no) EXPECT_FALSE(rx->is_match(s)) << c.pattern << " should not match " << s;
  }
}

// The expectations show that an unanchored pattern is found anywhere, for example "abc" inside
// "xxabcyy". ^ and $ pin the match to the start or end, and in "^a|b" the ^ binds only to the
// first alternative. Input that is not valid UTF-8 fails even for the empty pattern.
TEST(Regex, SearchMode) {
  struct Case {
    std::string pattern;
    std::vector<std::string> yes, no;
  } cases[] = {
      {"abc", {"abc", "xxabcyy"}, {"ab", "\xFF" "abc"}},
      {"^abc", {"abcx"}, {"xabc"}},
      {"abc$", {"xabc"}, {"abcx"}},
      {"^abc$", {"abc"}, {"abcx", "xabc"}},
      {"^a|b", {"ax", "xbx", "b"}, {"xa"}},
      {"", {"", "anything"}, {"\xFF"}},
  };
  for (const auto& c : cases) {
    RegexBuilder b;
    auto e = b.mk_regex_pattern_mode(c.pattern);
    ASSERT_TRUE(e.has_value()) << c.pattern;
    // The second argument bounds the work of building the automaton. It is set far above what
    // these small patterns need.
    auto rx = b.to_regex_limited(*e, 1000000);
    ASSERT_TRUE(rx.has_value());
    for (const auto& s : c.yes) EXPECT_TRUE(rx->is_match(s)) << c.pattern << " / " << s;
    for (const auto& s : c.no) EXPECT_FALSE(rx->is_match(s)) << c.pattern << " / " << s;
  }
}

// Anchors placed anywhere but the pattern's ends are reported as Unsupported, and the message
// names the anchor kind. Lookaround groups, unbalanced brackets, bad repetitions and bad escapes
// are Syntax errors.
TEST(Regex, Errors) {
  struct Case {
    std::string pattern;
    VexilError::Kind kind;
    std::string message;  // exact when not empty
  } cases[] = {
      {"a^b", VexilError::Kind::Unsupported, "lookarounds not supported yet; Start in regex /a^b/"},
      {"(^a)*", VexilError::Kind::Unsupported, "lookarounds not supported yet; Start in regex /(^a)*/"},
      {"a$b", VexilError::Kind::Unsupported, "lookarounds not supported yet; End in regex /a$b/"},
      {"(?m)^a", VexilError::Kind::Unsupported, "lookarounds not supported yet; StartLF in regex /(?m)^a/"},
      {"\\bfoo", VexilError::Kind::Unsupported, "lookarounds not supported yet; WordUnicode in regex /\\bfoo/"},
      {"(?-u:\\B)", VexilError::Kind::Unsupported, "lookarounds not supported yet; WordAsciiNegate in regex /(?-u:\\B)/"},
      {"a(?=b)", VexilError::Kind::Syntax, ""},
      {"(?<!a)b", VexilError::Kind::Syntax, ""},
      {"(a", VexilError::Kind::Syntax, ""},
      {"a)", VexilError::Kind::Syntax, ""},
      {"*a", VexilError::Kind::Syntax, ""},
      {"a**", VexilError::Kind::Syntax, ""},
      {"[a", VexilError::Kind::Syntax, ""},
      {"[z-a]", VexilError::Kind::Syntax, ""},
      {"a{3,2}", VexilError::Kind::Syntax, ""},
      {"a{,3}", VexilError::Kind::Syntax,
       "regex parse error at offset 1: counted repetition {,3} has no minimum; write {0,3} for at most 3 repetitions"},
      {"a{,}", VexilError::Kind::Syntax, "regex parse error at offset 1: counted repetition {,} has no minimum"},
      {"a{x}", VexilError::Kind::Syntax,
       "regex parse error at offset 1: invalid counted repetition: expected a decimal number, ',' or '}'"},
      {"a{2", VexilError::Kind::Syntax, "regex parse error at offset 1: unclosed counted repetition"},
      {"{2}", VexilError::Kind::Syntax, "regex parse error at offset 0: repetition operator missing expression"},
      {"\\u004", VexilError::Kind::Syntax, "regex parse error at offset 5: invalid hexadecimal escape"},
      {"[\\U0001F60]", VexilError::Kind::Syntax, ""},
      {"\\uD800", VexilError::Kind::Syntax, ""},
      {"\\1", VexilError::Kind::Syntax, ""},
      {"\\p{NoSuchProperty}", VexilError::Kind::Syntax, ""},
      {"(?-u:\\xFF)", VexilError::Kind::Syntax, ""},
      {"(?-u:.)", VexilError::Kind::Syntax, ""},
      {"(?P<n>a)(?P<n>b)", VexilError::Kind::Syntax, ""},
      {"(?z)", VexilError::Kind::Syntax, ""},
      {"\xFF", VexilError::Kind::Syntax, ""},
  };
  // rx.error() below is only valid when compilation failed, so this assertion must come first.
  for (const auto& c : cases) {
    auto rx = Regex::from_pattern(c.pattern);
    ASSERT_FALSE(rx.has_value()) << c.pattern;
    EXPECT_EQ(rx.error().kind(), c.kind) << c.pattern << ": " << rx.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(rx.error().display(), c.message);
    }
  }
}

TEST(Regex, NestingLimit) {
  // Builds n opening parentheses, then "a", then n closing ones; for example, n=2 gives "((a))".
  auto nested = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  // 249 nested groups are accepted, and 250 is rejected with a message naming the limit.
  EXPECT_TRUE(Regex::from_pattern(nested(249)).has_value());
  auto deep = Regex::from_pattern(nested(250));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().display().find("nesting limit of 250"), std::string::npos);
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_FALSE(Regex::from_pattern(nested(100000)).has_value());
  // Unclosed class brackets nested this deep must also be refused.
  EXPECT_FALSE(Regex::from_pattern(std::string(100000, '[')).has_value());
}

// Bytes that the pattern cannot tell apart share a class. For "[a-c]x", 'x' is class 0, other
// bytes such as 0 are class 1, and a to c are class 2. The empty pattern needs a single class.
TEST(Regex, ByteClassesAndLaziness) {
  auto rx = Regex::from_pattern("[a-c]x");
  ASSERT_TRUE(rx.has_value());
  const auto& a = rx->alphabet();
  EXPECT_EQ(a.class_count, 3u);
  EXPECT_TRUE(a.compressed);
  EXPECT_EQ(a.class_of_byte['x'], 0);
  EXPECT_EQ(a.class_of_byte[0], 1);
  EXPECT_EQ(a.class_of_byte['a'], 2);
  EXPECT_EQ(a.class_of_byte['c'], 2);
  EXPECT_TRUE(rx->is_match("bx"));
  // Repeating the same input must reuse the transitions already computed, so the counter stays
  // unchanged.
  const auto computed = rx->transitions_computed();
  EXPECT_TRUE(rx->is_match("bx"));
  EXPECT_EQ(rx->transitions_computed(), computed);
  EXPECT_EQ(Regex::from_pattern("")->alphabet().class_count, 1u);
  // Stops at the first byte leading to a dead state.
  auto ab = Regex::from_pattern("ab");
  // The first byte 'x' already leads to a dead state, so only one transition is computed and the
  // 1000 following bytes are never examined.
  EXPECT_FALSE(ab->is_match("x" + std::string(1000, 'b')));
  EXPECT_EQ(ab->transitions_computed(), 1u);
}

// A pattern intersected with the multiples of a large divisor: whether a text can still become a
// multiple is decided on remainders, so the automaton is built within a small fuel and every
// prefix lives exactly while some multiple begins with it.
TEST(Regex, MultiplesOfLargeDivisorsLiveExactlyWhileReachable) {
  // live means walking the text ends in a non-dead state; match means the text itself is accepted.
  struct Text {
    const char* text;
    bool live, match;
  };
  const struct {
    std::vector<std::pair<const char*, std::uint32_t>> parts;  // (pattern, divisor) joined by "|"
    std::uint32_t scale;
    std::vector<Text> texts;
  } cases[] = {
      {{{"[0-9]+", 4294967295u}}, 0, {{"4", true, false}, {"4294967295", true, true}, {"4294967296", true, false}}},
      {{{"[1-9][0-9]{0,4}", 65536}}, 0,
       {{"6", true, false}, {"7", false, false}, {"6553", true, false}, {"6554", false, false}, {"65536", true, true}}},
      {{{"[1-9][0-9]{0,3}", 65536}}, 0, {{"1", false, false}, {"6", false, false}}},
      {{{"[0-9]{1,3}\\.[0-9]+", 25}}, 4, {{"0.00", true, true}, {"0.001", false, false}, {"0.002", true, false}, {"0.0025", true, true}, {"0.00250", true, true}}},
      {{{"1[0-9]{4}", 65536}, {"[2-9][0-9]{9}", 4294967295u}}, 0,
       {{"1", false, false}, {"4", true, false}, {"4294967295", true, true}, {"5", false, false}, {"8589934590", true, true}}},
  };
  for (const auto& c : cases) {
    RegexBuilder b;
    std::vector<RegexAst> options;
    std::string shown;
    // Each (pattern, divisor) pair becomes the intersection of the pattern with multiple_of, and
    // the pairs are joined with or_. shown is the trace label, so a failure names its case.
    for (const auto& [pattern, divisor] : c.parts) {
      std::vector<RegexAst> both;
      both.push_back(RegexAst::regex(pattern));
      both.push_back(RegexAst::multiple_of(divisor, c.scale));
      options.push_back(RegexAst::and_(std::move(both)));
      shown += fmt::format("{}&{} ", pattern, divisor);
    }
    SCOPED_TRACE(shown);
    auto e = b.mk(RegexAst::or_(std::move(options)));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    // A fuel of 10000 is small, so building must succeed without enumerating the numbers the
    // pattern can spell.
    auto rx = b.to_regex_limited(*e, 10000);
    ASSERT_TRUE(rx.has_value()) << rx.error().display();
    // The initial state is dead exactly when no listed text is live. In the third case,
    // "[1-9][0-9]{0,3}" reaches at most 9999, which is below 65536 and positive, so no multiple
    // exists and the whole expression is empty.
    const bool any = std::any_of(c.texts.begin(), c.texts.end(), [](const Text& t) { return t.live; });
    EXPECT_EQ(rx->initial().is_dead(), !any);
    for (const Text& t : c.texts) {
      // In the second case, "6" stays live because 65536 begins with it, while "7" is dead because
      // no multiple of 65536 with at most five digits starts with 7.
      EXPECT_EQ(!rx->walk(t.text).is_dead(), t.live) << t.text;
      EXPECT_EQ(rx->is_match(t.text), t.match) << t.text;
    }
  }
}

}  // namespace

namespace {

// With utf8 and unicode off, \xFF and \x80-\xFE stand for single raw bytes, and the input need not
// be valid UTF-8. "\xFF\xC3" matches by skipping the optional class and letting "." take \xC3 as
// one byte. "." still rejects a newline.
TEST(Regex, ByteModeWithoutTheUtf8Requirement) {
  vexil::ParserConfig bytes;
  bytes.utf8 = false;
  bytes.unicode = false;
  auto rx = Regex::new_from_pattern(bytes, "\\xFF+[\\x80-\\xFE]?.");
  ASSERT_TRUE(rx.has_value()) << rx.error().display();
  EXPECT_TRUE(rx->is_match("\xFF\xFF\x80\x01"));
  EXPECT_TRUE(rx->is_match("\xFF\xC3"));
  EXPECT_FALSE(rx->is_match("\xC3\xBF" "a"));
  EXPECT_FALSE(rx->is_match("\xFF\n"));
  // With the requirement on, the same pattern is refused.
  EXPECT_FALSE(Regex::new_from_pattern(vexil::ParserConfig{}, "(?-u)\\xFF").has_value());
}

}  // namespace

namespace {

// Expressions are compared by ExprRef, so these checks depend on the set returning the same ref
// for equal expressions. A group named stop becomes a LookAhead with min 0 whose a is the byte
// literal of its contents.
TEST(FrontEnd, StopGroupsAndClasses) {
  vexil::ExprSet s;
  auto stop = vexil::mk_from_regex(s, vexil::ParserConfig{}, "(?P<stop>xy)", false);
  ASSERT_TRUE(stop.has_value());
  const vexil::Expr x = s.get(*stop);
  ASSERT_EQ(x.tag, vexil::ExprTag::LookAhead);
  EXPECT_EQ(x.min, 0u);
  EXPECT_EQ(x.a, s.mk_byte_literal("xy", vexil::ExprRef::EMPTY_STRING));
  // Other names are transparent.
  EXPECT_EQ(*vexil::mk_from_regex(s, vexil::ParserConfig{}, "(?P<go>xy)", false), x.a);
  const auto abc = *vexil::mk_from_regex(s, vexil::ParserConfig{}, "[a-c]", false);
  EXPECT_EQ(s.get_tag(abc), vexil::ExprTag::ByteSet);
  // Both characters in this class begin with byte 0xC3, so the class becomes a Concat of that byte
  // and a ByteSet over the second bytes.
  const auto ee = *vexil::mk_from_regex(s, vexil::ParserConfig{}, "[\xC3\xA8\xC3\xA9]", false);
  const vexil::Expr c = s.get(ee);
  ASSERT_EQ(c.tag, vexil::ExprTag::Concat);
  EXPECT_EQ(s.get(c.a).byte, 0xC3);
  EXPECT_EQ(s.get_tag(c.b), vexil::ExprTag::ByteSet);
  // A zero-count repetition collapses to EMPTY_STRING, while a{2,} stays a Repeat with min 2 and
  // an unbounded max.
  EXPECT_EQ(*vexil::mk_from_regex(s, vexil::ParserConfig{}, "a{0}", false), vexil::ExprRef::EMPTY_STRING);
  const vexil::Expr rep = s.get(*vexil::mk_from_regex(s, vexil::ParserConfig{}, "a{2,}", false));
  EXPECT_EQ(rep.tag, vexil::ExprTag::Repeat);
  EXPECT_EQ(rep.min, 2u);
  EXPECT_EQ(rep.max, vexil::UNBOUNDED);
}

}  // namespace
