/*
 * Exercises LexerSpec, the table of lexemes grouped into classes that each share one skip
 * expression. The tests cover how classes are reused or refused, how equal expressions in one
 * class merge into one lexeme, when stop handling is switched on, token-range and extra lexemes,
 * JSON quoting, and how grammar warnings are rendered.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quadrel/lexerspec.hpp"

using namespace quadrel;
using vexil::RegexAst;

namespace {

// Blanks and tabs; several tests use this as the skip expression of their first class.
RegexAst ws() { return RegexAst::regex("[ \\t]*"); }

TEST(LexerSpec, ClassesShareSkipsUntilLimitsAppear) {
  LexerSpec spec;
  // Adding a lexeme before any class exists fails with this message.
  EXPECT_EQ(spec.add_literal_lexeme("x", "x", false).error().display(), "new_lexeme_class() not called");
  EXPECT_EQ(spec.new_lexeme_class(ws()), 0);
  EXPECT_EQ(spec.new_lexeme_class(RegexAst::regex("\\s*")), 1);
  // The same skip expression gives back class 0 instead of a new class, because no token limit has
  // been recorded yet.
  EXPECT_EQ(spec.new_lexeme_class(ws()), 0);
  EXPECT_EQ(spec.current_class(), 0);
  // The skip lexeme of class 1 is named after its class number and carries the skip flag.
  EXPECT_EQ(spec.lexeme(spec.skip_lexeme(1)).name, "SKIP1");
  EXPECT_TRUE(spec.lexeme(spec.skip_lexeme(1)).is_skip);
  ASSERT_TRUE(spec.add_lexeme("n", RegexAst::regex("[0-9]+"), false, std::nullopt, 5).has_value());
  EXPECT_TRUE(spec.has_max_tokens);
  EXPECT_EQ(spec.new_lexeme_class(ws()), 2);  // a token limit was seen: no sharing
  auto bad = spec.new_lexeme_class(RegexAst::regex("("));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), QuadrelError::Kind::Regex);
}

TEST(LexerSpec, ClassLimit) {
  LexerSpec spec;
  // Each of the 256 classes gets a different literal of i+1 blanks, so none is reused; the 257th
  // class is refused.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(spec.new_lexeme_class(RegexAst::literal(std::string(static_cast<std::size_t>(i + 1), ' '))).has_value());
  EXPECT_EQ(spec.new_lexeme_class(RegexAst::literal("never")).error().display(), "class too large");
}

TEST(LexerSpec, MergingAndNames) {
  LexerSpec spec;
  ASSERT_TRUE(spec.new_lexeme_class(ws()).has_value());
  const auto a = spec.add_literal_lexeme("a", "kw", false);
  // Within one class, lexemes with the same expression merge into one index whatever their names,
  // flags or stop.
  const auto b = spec.add_literal_lexeme("b", "kw", true);  // differs only by name and flags
  const auto c = spec.add_lexeme_with_stop("c", RegexAst::literal("kw"), RegexAst::empty_string(), true, UNLIMITED_TOKENS, false);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_FALSE(spec.has_stop);  // lazy, and no stop expression
  ASSERT_TRUE(spec.new_lexeme_class(RegexAst::regex("\\s*")).has_value());
  const auto other = spec.add_literal_lexeme("a", "kw", false);
  // A new class gives the same literal a new lexeme index.
  EXPECT_NE(*other, *a);
  const auto unnamed = spec.add_literal_lexeme("", "zz", false);
  // A lexeme added with an empty name is named after its own index in brackets.
  EXPECT_EQ(spec.lexeme(*unnamed).name, fmt::format("[{}]", *unnamed));
  EXPECT_EQ(spec.lexeme(*unnamed).own_index, std::vector<LexemeIdx>{*unnamed});
}

TEST(LexerSpec, StopFlags) {
  struct Case {
    bool suffix;
    bool lazy;
    bool stop_is_empty;
    bool has_stop;
  } cases[] = {{true, false, false, false}, {false, true, false, true}, {false, true, true, false}, {false, false, true, true}};
  for (const auto& c : cases) {
    LexerSpec spec;
    ASSERT_TRUE(spec.new_lexeme_class(ws()).has_value());
    ASSERT_TRUE(spec.add_literal_lexeme("p", "plain", false).has_value());
    EXPECT_FALSE(spec.has_stop);
    ASSERT_TRUE(spec.add_lexeme_with_stop("s", RegexAst::regex("[a-z]+"),
                                          c.stop_is_empty ? RegexAst::empty_string() : RegexAst::literal("\""), c.lazy,
                                          UNLIMITED_TOKENS, c.suffix)
                    .has_value());
    EXPECT_EQ(spec.has_stop, c.has_stop) << c.suffix << c.lazy << c.stop_is_empty;
  }
}

TEST(LexerSpec, TokenRangesAndExtras) {
  LexerSpec spec;
  ASSERT_TRUE(spec.new_lexeme_class(ws()).has_value());
  // The ranges 1 to 5 and 7 to 7 print as "<[1-5,7]>"; a one-token range prints as a single
  // number.
  const auto r = spec.add_token_range_lexeme("", {{1, 5}, {7, 7}});
  const auto empty = spec.add_token_range_lexeme("", {});
  const auto word = spec.add_literal_lexeme("w", "w", false);
  ASSERT_TRUE(r && empty && word);
  EXPECT_EQ(LexerSpec::format_token_ranges(spec.lexeme(*r).token_ranges), "<[1-5,7]>");
  EXPECT_EQ(LexerSpec::format_token_ranges({}), "<[]>");
  // Every range lexeme compiles to the spec's shared token-reference expression, and one with no
  // ranges compiles to NoMatch.
  EXPECT_EQ(spec.lexeme(*r).compiled_expr, *spec.token_ref_expr());
  EXPECT_EQ(spec.exprset().get(spec.lexeme(*empty).compiled_expr).tag, vexil::ExprTag::NoMatch);

  auto set = lattix::TokenSet::alloc(spec.lexemes().size());
  set.allow(*word);
  // Only range lexemes are reported: the literal alone in the set yields an empty list.
  EXPECT_TRUE(spec.lexemes_in_set(set)->empty());
  set.allow(*r);
  auto found = spec.lexemes_in_set(set);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->idx, *r);
  // Token 63 lies past every lexeme index, so the lookup gives no value.
  auto beyond = lattix::TokenSet::alloc(64);
  beyond.allow(63);
  EXPECT_FALSE(spec.lexemes_in_set(beyond).has_value());

  const std::size_t before = spec.lexemes().size();
  ASSERT_TRUE(spec.add_extra_lexemes({"[a-z]+", "[0-9]+"}).has_value());
  // Extra lexemes are appended after the existing ones, so extra 1 sits at before + 1.
  EXPECT_EQ(*spec.extra_lexeme(1), before + 1);
  EXPECT_EQ(spec.lexeme(*spec.extra_lexeme(0)).name, "$extra_0");
  EXPECT_FALSE(spec.extra_lexeme(2).has_value());
  // A second call to add extra lexemes fails.
  EXPECT_FALSE(spec.add_extra_lexemes({"x"}).has_value());
  LexerSpec twice;
  ASSERT_TRUE(twice.new_lexeme_class(ws()).has_value());
  // "a|b" and "b|a" are rejected together with this message.
  EXPECT_EQ(twice.add_extra_lexemes({"a|b", "b|a"}).error().display(), "repeating slices?");
}

TEST(LexerSpec, JsonQuotedLexemesAndTexts) {
  LexerSpec spec;
  EXPECT_EQ(spec.debug(), "LexerSpec { lexemes: [\n] }");
  ASSERT_TRUE(spec.new_lexeme_class(ws()).has_value());
  const auto q = spec.add_lexeme("q", RegexAst::regex("a\"b"), false, vexil::JsonQuoteOptions{"\"", false}, UNLIMITED_TOKENS);
  ASSERT_TRUE(q.has_value());
  auto rx = spec.regex_builder().to_regex_limited(spec.lexeme(*q).compiled_expr, 100000);
  // The quoted lexeme matches its text written as a JSON string, with the inner quote escaped.
  EXPECT_TRUE(rx->is_match("\"a\\\"b\""));
  EXPECT_EQ(spec.lexeme_debug(spec.lexeme(*q)), "[1] q  (Regex /a\"b/)");
  std::vector<std::pair<std::string, std::size_t>> warnings = {{"once", 1}, {"thrice", 3}};
  spec.set_grammar_warnings(warnings);
  // A warning seen more than once gets its count appended.
  EXPECT_EQ(spec.warning_texts(), (std::vector<std::string>{"once", "thrice (3 times)"}));
  warnings.assign(20, {std::string(1000, 'w'), 1});
  spec.set_grammar_warnings(warnings);
  auto texts = spec.warning_texts();
  // Twenty 1000-byte warnings come back as 18 texts, the last of which is "...".
  ASSERT_EQ(texts.size(), 18u);
  EXPECT_EQ(texts.back(), "...");
}

}  // namespace
