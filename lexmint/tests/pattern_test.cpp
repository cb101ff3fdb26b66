/*
 * Tests Pattern's covering match lists and the SysRegex wrapper. find_matches cuts the whole input
 * into consecutive byte ranges, each flagged as a match or not, and inverted swaps the flags.
 * resolve_split turns such a list into pieces to keep or drop. The SysRegex cases pin down what $,
 * \s, \w and their negations match, as well as compile errors, copies, escaping and the
 * backtracking limit.
 */
#include <gtest/gtest.h>

#include "lexmint/pattern.hpp"
#include "lexmint/unicode.hpp"

namespace lexmint {
namespace {

// Compiles the pattern, flags a failed compile, and returns the covering list of a regex Pattern;
// the result of find_matches is dereferenced without a check.
MatchList regex_list(const std::string& pattern, const std::string& text) {
  auto re = SysRegex::create(pattern);
  EXPECT_TRUE(re) << pattern;
  return *Pattern::regex(*re).find_matches(text);
}

TEST(Pattern, CoveringListsOfEveryKind) {
  auto re = SysRegex::create("-");
  const std::vector<Pattern> kinds = {Pattern::character(U'-'), Pattern::predicate(unicode::is_white_space),
                                      Pattern::word_runs(), Pattern::regex(*re)};
  for (const auto& p : kinds) {
    // Even empty input yields one empty range, flagged false, or true once the pattern is
    // inverted.
    EXPECT_EQ(*p.find_matches(""), (MatchList{{{0, 0}, false}}));
    EXPECT_EQ(*p.inverted().find_matches(""), (MatchList{{{0, 0}, true}}));
  }
  // Two adjacent matches stay as separate entries and are not merged.
  EXPECT_EQ(*Pattern::character(U'-').find_matches("--"), (MatchList{{{0, 1}, true}, {{1, 2}, true}}));
  EXPECT_EQ(*Pattern::character(U'-').find_matches("abc"), (MatchList{{{0, 3}, false}}));
  // é takes bytes 1..3, so the ranges count bytes even though the pattern is one code point.
  EXPECT_EQ(*Pattern::character(U'é').find_matches("xéy"),
            (MatchList{{{0, 1}, false}, {{1, 3}, true}, {{3, 4}, false}}));
  EXPECT_EQ(regex_list("abc", "abc"), (MatchList{{{0, 3}, true}}));
}

TEST(Pattern, EmptyMatchIteration) {
  // x* matches empty at each boundary 0, 1 and 2, and the characters between those boundaries come
  // back as unmatched ranges.
  EXPECT_EQ(regex_list("x*", "ab"), (MatchList{{{0, 0}, true}, {{0, 1}, false}, {{1, 1}, true}, {{1, 2}, false},
                                               {{2, 2}, true}}));
  // An empty match right where a non-empty one ended is not reported, so position 1 gets none but
  // the end, 2, does.
  EXPECT_EQ(regex_list("a*", "ab"), (MatchList{{{0, 1}, true}, {{1, 2}, false}, {{2, 2}, true}}));
  // After an empty match the search resumes one character later, not one byte later.
  EXPECT_EQ(regex_list("x*", "é"), (MatchList{{{0, 0}, true}, {{0, 2}, false}, {{2, 2}, true}}));
  // With Removed, the three empty matches are dropped and only the two characters remain.
  auto pieces = resolve_split(regex_list("x*", "ab"), SplitDelimiterBehavior::Removed);
  std::vector<Offsets> kept;
  for (auto& [r, remove] : pieces)
    if (!remove) kept.push_back(r);
  EXPECT_EQ(kept, (std::vector<Offsets>{{0, 1}, {1, 2}}));
}

TEST(Pattern, WordRunsOfTheLinearPattern) {
  // Once inverted, the runs "Hey", "$." and "é" come out unflagged and each single space comes out
  // flagged.
  EXPECT_EQ(*Pattern::word_runs().inverted().find_matches("Hey $. é"),
            (MatchList{{{0, 3}, false}, {{3, 4}, true}, {{4, 6}, false}, {{6, 7}, true}, {{7, 9}, false}}));
}

TEST(SysRegex, AdaptationsToTheTokenizerSemantics) {
  struct Case {
    const char* why;
    std::string pattern;
    std::string text;
    std::vector<Offsets> matches;
  };
  const std::vector<Case> cases = {
      {"$ matches only at the very end", "a$", "a\n", {}},
      {"$ at the end", "a$", "ba", {{1, 2}}},
      {"\\s is White_Space: U+180E is not", "\\s", "\xE1\xA0\x8E", {}},
      {"\\s includes NEL and VT", "\\s", "\xC2\x85\x0B", {{0, 2}, {2, 3}}},
      {"\\S negates White_Space", "\\S+", "\xE1\xA0\x8E ", {{0, 3}}},
      {"\\w takes combining marks", "\\w+", "e\xCC\x81", {{0, 3}}},
      {"\\w takes connector punctuation", "\\w+", "a\xE2\x80\xBF" "b", {{0, 5}}},
      {"\\w takes join controls", "\\w+", "a\xE2\x80\x8D" "b", {{0, 5}}},
      {"\\w inside a class", "[\\w-]+", "e\xCC\x81-x", {{0, 5}}},
      {"\\W outside a class", "\\W", "e\xCC\x81 ", {{3, 4}}},
      {"escaped backslash before s is literal", "\\\\s", "\\s", {{0, 2}}},
      {"\\Q quoting is left alone", "\\Q\\s\\E", "\\s", {{0, 2}}},
      {"look-ahead of the byte-level pattern", "\\s+(?!\\S)|\\s+", "a  b", {{1, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto re = SysRegex::create(c.pattern);
    ASSERT_TRUE(re) << re.error().message;
    // find_all returns the byte ranges of the matches only, with no unmatched gaps.
    EXPECT_EQ(re->find_all(c.text), c.matches);
  }
}

TEST(SysRegex, BacktrackingLimitEndsTheMatches) {
  std::string text = "x" + std::string(40, 'a') + "c";
  // x matches at 0..1; the nested group then backtracks over 40 a's without finding b and hits the
  // limit, so the rest of the input, 1..42, becomes one unmatched range instead of an error.
  EXPECT_EQ(regex_list("x|(a+)+b", text), (MatchList{{{0, 1}, true}, {{1, text.size()}, false}}));
}

TEST(SysRegex, CompileErrorsAndCopies) {
  auto bad = SysRegex::create("(a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Parsing error at position 2: ")) << bad.error().message;
  // 300 nested groups fail at compilation, so the message prefix differs from the parse error
  // above.
  std::string deep(300, '(');
  deep += std::string(300, ')');
  auto nested = SysRegex::create(deep);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().message.starts_with("Error compiling regex: ")) << nested.error().message;

  auto re = SysRegex::create("b+");
  SysRegex copy = *re;
  // Reassigning re after the copy shows that the copy keeps its own compiled pattern.
  re = SysRegex::create("z");
  EXPECT_EQ(copy.find_all("abb"), (std::vector<Offsets>{{1, 3}}));
  EXPECT_EQ(copy.pattern(), "b+");
}

TEST(SysRegex, EscapeRegexPattern) {
  EXPECT_EQ(escape_regex_pattern("a.b"), "a\\.b");
  EXPECT_EQ(escape_regex_pattern("[UNK]"), "\\[UNK\\]");
  // Every listed metacharacter gets a backslash and the backslash itself is doubled, while the
  // space and é are left as they are.
  EXPECT_EQ(escape_regex_pattern("#$&()*+-.?[\\]^{|}~ é"), "\\#\\$\\&\\(\\)\\*\\+\\-\\.\\?\\[\\\\\\]\\^\\{\\|\\}\\~ é");
  auto literal = SysRegex::create(escape_regex_pattern("."));
  EXPECT_EQ(literal->find_all("a.b"), (std::vector<Offsets>{{1, 2}}));
  auto any = SysRegex::create(".");
  // Left unescaped, the dot matches both characters.
  EXPECT_EQ(any->find_all("ab").size(), 2u);
}

}  // namespace
}  // namespace lexmint
