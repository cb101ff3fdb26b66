/*
 * Exercises RegexBuilder, which turns RegexAst trees and regex text into ExprRef ids stored in its
 * ExprSet, compiles those ids into matchers with to_regex_limited, and answers containment and
 * JSON-quoting queries on them. Most tests start from a fresh builder, build ids with mk or
 * mk_regex, and compare ids directly, because equal languages built the same way are expected to
 * share one id. Other tests check the text printers for trees and stored expressions, the error
 * messages for malformed trees, and whether cap_repeats keeps every answer on short inputs. Inputs
 * in the last group are enumerated with strings_up_to and judged by derivatives through DerivCache
 * and NextByteCache.
 */
#include <gtest/gtest.h>

#include "vexil/builder.hpp"
#include "vexil/deriv.hpp"

using namespace vexil;

namespace {

// Moves both trees into a fresh vector with push_back. A braced initializer list would hold const
// elements and so force copies of the trees.
std::vector<RegexAst> list(RegexAst a, RegexAst b) {
  std::vector<RegexAst> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// Building the same text twice, or the same node through mk, must give one id, and simple trees
// must normalise to the predefined ids.
TEST(RegexBuilder, MkAndRegexShareTheStore) {
  RegexBuilder b;
  auto x = b.mk_regex("a|b");
  auto y = b.mk_regex("a|b");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, *y);
  EXPECT_EQ(b.mk(RegexAst::regex("a|b")), *x);
  EXPECT_EQ(b.mk(RegexAst::concat({})), ExprRef::EMPTY_STRING);
  // A concatenation of the literal "ab" and the byte 'c' is normalised into the single literal
  // "abc", so both builds meet at one id.
  EXPECT_EQ(b.mk(RegexAst::concat(list(RegexAst::literal("ab"), RegexAst::byte('c')))), b.mk(RegexAst::literal("abc")));
  std::vector<std::uint32_t> zero(8, 0);
  // Eight 32-bit words cover all 256 byte values, and with every bit clear no byte is in the set,
  // so the tree collapses to NO_MATCH.
  EXPECT_EQ(b.mk(RegexAst::byte_set(zero)), ExprRef::NO_MATCH);
}

// Each malformed tree must fail. An empty expected message only asserts the failure, as for the
// lookahead in regex text, whose wording is not pinned.
TEST(RegexBuilder, TreeErrors) {
  RegexBuilder b;
  struct Case {
    RegexAst ast;
    std::string message;
  };
  std::vector<Case> cases;
  // The bad multiple_of is nested under a repeat inside a concat, so its error has to surface from
  // below the root.
  cases.push_back({RegexAst::concat(list(RegexAst::literal("a"), RegexAst::repeat(RegexAst::multiple_of(0, 0), 0, 1))), "invalid multiple of"});
  // Only exactly eight words are accepted for a byte set; seven and nine are both rejected with
  // the same message.
  cases.push_back({RegexAst::byte_set(std::vector<std::uint32_t>(7, 0)), "invalid byteset len"});
  cases.push_back({RegexAst::byte_set(std::vector<std::uint32_t>(9, 0)), "invalid byteset len"});
  cases.push_back({RegexAst::expr_ref(ExprRef{0}), "invalid ref"});
  cases.push_back({RegexAst::and_(list(RegexAst::literal("x"), RegexAst::byte_set({1}))), "invalid byteset len"});
  cases.push_back({RegexAst::regex("a(?=b)"), ""});
  for (const auto& c : cases) {
    auto r = b.mk(c.ast);
    ASSERT_FALSE(r.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
  // len() counts the entries issued so far, so an id equal to len() is one past the last one; the
  // next two lines check both sides of that bound.
  const auto issued = static_cast<std::uint32_t>(b.exprset().len());
  EXPECT_EQ(b.mk(RegexAst::expr_ref(ExprRef{issued})).error().display(), "invalid ref");
  EXPECT_TRUE(b.mk(RegexAst::expr_ref(ExprRef{issued - 1})).has_value());
}

// A chain of 100000 single-child concats is deep enough that a walk recursing once per level could
// exhaust the stack. mk must still collapse the chain to the literal "z", and clone and
// write_to_str must cope with the same depth.
TEST(RegexBuilder, DeepTreesWithoutRecursion) {
  RegexBuilder b;
  RegexAst t = RegexAst::literal("z");
  for (int i = 0; i < 100000; ++i) {
    std::vector<RegexAst> one;
    one.push_back(std::move(t));
    t = RegexAst::concat(std::move(one));
  }
  EXPECT_EQ(b.mk(t), b.mk(RegexAst::literal("z")));
  RegexAst copy = t.clone();
  std::string dump;
  // With a limit of 50 characters the dump of the nested tree is cut short and ends in "...".
  copy.write_to_str(dump, 50, nullptr);
  EXPECT_EQ(dump.substr(dump.size() - 3), "...");
}

TEST(RegexBuilder, Containment) {
  RegexBuilder b;
  EXPECT_EQ(b.is_contained_in("a+", "a*", 100000), true);
  EXPECT_EQ(b.is_contained_in("a*", "a+", 100000), false);
  EXPECT_EQ(b.is_contained_in("[a-c]{2}x", "[a-z]+x|q", 100000), true);
  const auto before = b.exprset().len();
  // The first pattern "abc" is parsed and stored before the second one fails to parse, so the
  // store grows even though the call reports a syntax error.
  auto bad = b.is_contained_in("abc", "(", 100000);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VexilError::Kind::Syntax);
  EXPECT_GT(b.exprset().len(), before);
  auto x = b.mk_regex("[a-z]{3}");
  ASSERT_TRUE(x.has_value());
  const std::string shown = b.exprset().expr_to_string(*x);
  // into_exprset consumes the builder. The ids it handed out stay valid in the returned set and
  // print the same.
  ExprSet set = std::move(b).into_exprset();
  EXPECT_EQ(set.expr_to_string(*x), shown);
}

// Each printed tree starts with a space. Printable bytes are quoted and other bytes are shown in
// hex, for example 0x0A as 0A.
TEST(Printer, Trees) {
  struct Case {
    RegexAst ast;
    std::string out;
  };
  std::vector<Case> cases;
  cases.push_back({RegexAst::concat(list(RegexAst::literal("ab"), RegexAst::byte(0x0A))), " (Concat (Literal \"ab\") (Byte 0A))"});
  // UNBOUNDED is printed as its plain numeric value.
  cases.push_back({RegexAst::repeat(RegexAst::byte('a'), 0, UNBOUNDED), " (Repeat{0,4294967295}  (Byte 'a'))"});
  cases.push_back({RegexAst::multiple_of(5, 0), " (MultipleOf % 5 == 0 )"});
  cases.push_back({RegexAst::multiple_of(5, 2), " (MultipleOf % 5x10^-2 == 0)"});
  cases.push_back({RegexAst::regex("a/b\t"), " (Regex /a\\/b\\t/)"});
  // The malformed UTF-8 bytes are shown as replacement characters rather than raw bytes.
  cases.push_back({RegexAst::byte_literal("a\xE2\x82z\xFF"), " (ByteLiteral \"a\uFFFD\uFFFDz\uFFFD\")"});
  std::vector<std::uint32_t> digits(8, 0);
  // Word 1 covers bytes 32–63, and bits 16–25 set by 0x03FF0000 are bytes 48–57, that is '0'–'9'.
  // Bit 1 of word 2, which covers bytes 64–95, is byte 65, 'A'.
  digits[1] = 0x03FF0000;
  digits[2] = 0x2;
  cases.push_back({RegexAst::byte_set(digits), " (ByteSet '0'-'9';'A')"});
  std::vector<std::uint32_t> ctl(8, 0);
  // All 32 bits of word 0 select bytes 0–31, which print as the hex range 00-1F.
  ctl[0] = ~0u;
  cases.push_back({RegexAst::byte_set(ctl), " (ByteSet 00-1F)"});
  // The printer does not reject a two-word set; it writes the length problem inline.
  cases.push_back({RegexAst::byte_set({1, 2}), " (ByteSet invalid byteset len: 2)"});
  cases.push_back({RegexAst::json_quote(RegexAst::empty_string(), JsonQuoteOptions{"n", true}),
                   " (JsonQuote JsonQuoteOptions { allowed_escapes: \"n\", raw_mode: true } (EmptyString))"});
  for (const auto& c : cases) {
    std::string out;
    c.ast.write_to_str(out, 1000, nullptr);
    EXPECT_EQ(out, c.out);
  }
  std::string none;
  // A limit of 0 leaves room for nothing but the truncation mark.
  RegexAst::literal("abc").write_to_str(none, 0, nullptr);
  EXPECT_EQ(none, "...");
}

TEST(Printer, Expressions) {
  RegexBuilder b;
  ExprSet& s = b.exprset();
  const ExprRef star = *b.mk_regex("a*");
  std::string with, without;
  // Given the ExprSet, an ExprRef node prints the expression it names. The next call, without the
  // set, can only print the numeric id.
  RegexAst::expr_ref(star).write_to_str(with, 1000, &s);
  RegexAst::expr_ref(star).write_to_str(without, 1000, nullptr);
  EXPECT_EQ(with, " (ExprRef ('a')*)");
  EXPECT_EQ(without, " (ExprRef " + std::to_string(star.id) + ")");
  const ExprRef x = s.mk_byte('x'), y = s.mk_byte_literal("yz", ExprRef::EMPTY_STRING);
  EXPECT_EQ(s.expr_to_string(s.mk_and({x, y})), "('x' & (\"yz\" \u03B5))");
  EXPECT_EQ(s.expr_to_string(s.mk_not(x)), "(\u00AC('x'))");
  // With (?s) the dot takes every byte, printed as "_". Without it, the dot excludes newline and
  // prints as ".".
  EXPECT_EQ(s.expr_to_string(*b.mk_regex("(?s).")), "_");
  EXPECT_EQ(s.expr_to_string(*b.mk_regex(".")), ".");
  // A limit of 10 is far below the 50-byte literal, so only the ellipsis inside parentheses is
  // printed.
  EXPECT_EQ(s.expr_to_string(s.mk_byte_literal(std::string(50, 'q'), star), 10), "(\u2026)");
  // A lone 0xC3 is not valid UTF-8 on its own, so it is shown in hex. The empty tail is shown as
  // ε.
  EXPECT_EQ(s.expr_to_string(s.mk_byte_literal("y\xC3", ExprRef::EMPTY_STRING)), "('y' C3 \u03B5)");
}

TEST(JsonQuote, Table) {
  struct Case {
    std::string pattern;  // quoted with raw_mode off
    std::string escapes;
    std::vector<std::string> yes, no;
  } cases[] = {
      {"", "\"", {"\"\""}, {"\"\"\"\""}},
      {"a\"b", "\"", {"\"a\\\"b\""}, {"\"a\"b\""}},
      {"\\n", "nu", {"\"\\n\"", "\"\\u000a\"", "\"\\u000A\""}, {"\"\n\"", "\"\\u000B\""}},
      {"\\x7F", "u", {"\"\\u007F\"", "\"\\u007f\""}, {"\"\x7F\""}},
      {"(?s).", "\"\\bfnrtu", {"\"a\"", "\"\\\"\"", "\"\\\\\"", "\"\\b\"", "\"\\u001F\"", "\"\\u007f\"", "\"\xC3\xA9\""},
       {"\"\"\"", "\"\\/\"", "\"\\u0020\"", "\"\n\""}},
      {".", "\"\\bfnrtu", {"\"\\t\"", "\"\\u0009\""}, {"\"\\n\"", "\"\\u000a\"", "\"\\u000A\""}},
      {"[\\x00-\\x1F]", "u", {"\"\\u0000\""}, {"\"\\\"\"", "\"\\\\\""}},
  };
  // A fresh builder for each row keeps the json_quote memo of one row from answering another.
  for (const auto& c : cases) {
    RegexBuilder b;
    auto e = b.mk_regex(c.pattern);
    ASSERT_TRUE(e.has_value()) << c.pattern;
    // With raw_mode off, the quoted language includes the surrounding double quotes, which is why
    // every yes and no string is wrapped in them.
    auto q = b.json_quote(*e, JsonQuoteOptions{c.escapes, false});
    ASSERT_TRUE(q.has_value()) << q.error().display();
    auto rx = b.to_regex_limited(*q, 1000000);
    ASSERT_TRUE(rx.has_value());
    for (const auto& s : c.yes) EXPECT_TRUE(rx->is_match(s)) << c.pattern << " / " << s;
    for (const auto& s : c.no) EXPECT_FALSE(rx->is_match(s)) << c.pattern << " / " << s;
  }
}

// The escape set must hold only permitted escape letters; "/" is refused.
TEST(JsonQuote, OptionsMemoAndErrors) {
  RegexBuilder b;
  auto bad = b.json_quote(ExprRef::EMPTY_STRING, JsonQuoteOptions{"/", false});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "invalid escape character in allowed_escapes: /");
  auto latin = b.json_quote(ExprRef::EMPTY_STRING, JsonQuoteOptions{"\xC3\xA9", false});
  // allowed_escapes is checked byte by byte, so only the first byte of the two-byte sequence is
  // reported, printed as a character of its own.
  EXPECT_EQ(latin.error().display(), "invalid escape character in allowed_escapes: \xC3\x83");
  EXPECT_EQ(b.json_quote(ExprRef::EMPTY_STRING, JsonQuoteOptions{"", true}), ExprRef::EMPTY_STRING);
  // In raw mode with only "n" allowed, byte 0x01 has no writable form, so the result matches
  // nothing.
  EXPECT_EQ(b.json_quote(b.exprset().mk_byte(1), JsonQuoteOptions{"n", true}), ExprRef::NO_MATCH);
  // The same expression under two escape sets gets two bodies.
  const ExprRef nl = b.exprset().mk_byte('\n');
  auto with_n = b.json_quote(nl, JsonQuoteOptions{"n", true});
  auto with_u = b.json_quote(nl, JsonQuoteOptions{"u", true});
  ASSERT_TRUE(with_n && with_u);
  EXPECT_NE(*with_n, *with_u);
  auto rx = b.to_regex_limited(*with_u, 100000);
  EXPECT_TRUE(rx->is_match("\\u000a"));
  EXPECT_FALSE(rx->is_match("\\n"));
  const auto size = b.exprset().len();
  // A repeated call with the same expression and options is answered from the memo. It returns the
  // same id and adds no entries.
  EXPECT_EQ(b.json_quote(nl, JsonQuoteOptions{"u", true}), *with_u);
  EXPECT_EQ(b.exprset().len(), size);
  // An expression without special bytes keeps its id.
  const ExprRef plain = *b.mk_regex("[a-z]+");
  EXPECT_EQ(b.json_quote(plain, JsonQuoteOptions{"", true}), plain);
}

}  // namespace

namespace {

// Every byte string over `alphabet` of at most `n` bytes.
std::vector<std::string> strings_up_to(std::string_view alphabet, std::size_t n) {
  // Strings are built in length order. Each pass extends only the strings in [begin, end), which
  // are the ones of the previous length. For alphabet "ab" and n 2 the result is "", a, b, aa, ab,
  // ba, bb.
  std::vector<std::string> out{""};
  for (std::size_t begin = 0, len = 0; len < n; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : alphabet) out.push_back(out[i] + c);
    begin = end;
  }
  return out;
}

// Capping repetition counts past a horizon keeps every answer on inputs that short: which of
// them match, which can still be extended to a match, and after which the match must end.
// Intersections are kept whole, since a smaller count inside one could make a dead input look
// alive.
TEST(ExprSet, CapRepeatsAgreesUpToTheHorizon) {
  const struct {
    const char* pattern;
    std::uint32_t horizon;
    // changes says whether capping must return a different id. Rows marked false must come back
    // unchanged.
    bool changes;
  } cases[] = {
      {"a{0,50}b", 3, true},
      {"\"(ab|c){2,40}\"", 4, true},
      {"x(a{7,9}|b{0,30})y", 5, true},
      {"(a|bc){12,}", 4, true},
      {"[ab]{1,100}c?", 2, true},
      {"xy(ab){0,40}", 3, true},
      {"c(a{0,2}|(b{3,20}c)*)", 3, true},
      {"(a{0,9})*x", 2, true},
      {"ab{5}c", 3, true},
      {"ab{4}c", 3, true},
      {"ab{3}c", 3, false},
      {"a{0,3}", 3, false},
      {"a{0,2}|b{0,9}", 2, true},
      {"a{3,4}", 3, true},
      {"(a{2}b){2,}", 2, false},
      {"a{0,3}b", 6, false},
      {"(ab)*c", 3, false},
  };
  const std::string alphabet = "abcxy\"";
  for (const auto& c : cases) {
    RegexBuilder b;
    auto e = b.mk_regex(c.pattern);
    ASSERT_TRUE(e.has_value()) << c.pattern;
    // The memo is shared by both cap_repeats calls, and the second call must reuse the first
    // result.
    IdMap<ExprRef> memo;
    const ExprRef capped = b.exprset().cap_repeats(*e, c.horizon, memo);
    EXPECT_EQ(capped != *e, c.changes) << c.pattern;
    EXPECT_EQ(b.exprset().cap_repeats(*e, c.horizon, memo), capped) << c.pattern;
    auto whole = b.to_regex_limited(*e, 1000000);
    auto cut = b.to_regex_limited(capped, 1000000);
    ASSERT_TRUE(whole.has_value() && cut.has_value()) << c.pattern;
    DerivCache deriv;
    NextByteCache next;
    // Derives x through each byte of s, then asks next_byte whether ending is the only way on from
    // there.
    auto forced_end = [&](ExprRef x, const std::string& s) {
      for (char ch : s) x = deriv.derivative(b.exprset(), x, static_cast<std::uint8_t>(ch));
      return next.next_byte(b.exprset(), x).tag() == NextByte::Tag::ForcedEnd;
    };
    for (const std::string& s : strings_up_to(alphabet, c.horizon)) {
      EXPECT_EQ(whole->is_match(s), cut->is_match(s)) << c.pattern << " on " << s;
      // A dead walk means no extension of s can match. Capping must not turn a live prefix dead or
      // a dead one live.
      EXPECT_EQ(whole->walk(s).is_dead(), cut->walk(s).is_dead()) << c.pattern << " on " << s;
      // Checked only on live prefixes. After a dead input both sides are already known to have no
      // continuation.
      if (!whole->walk(s).is_dead()) EXPECT_EQ(forced_end(*e, s), forced_end(capped, s)) << c.pattern << " on " << s;
    }
  }
  RegexBuilder b;
  // a{0,50} and a{40,60} overlap only at counts 40 to 50, all well past horizon 3.
  auto both = b.mk(RegexAst::and_(list(RegexAst::regex("a{0,50}"), RegexAst::regex("a{40,60}"))));
  ASSERT_TRUE(both.has_value());
  IdMap<ExprRef> memo;
  EXPECT_EQ(b.exprset().cap_repeats(*both, 3, memo), *both);
}

}  // namespace
