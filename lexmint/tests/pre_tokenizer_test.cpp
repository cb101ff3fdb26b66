/*
 * Tests the pre-tokenizers and PreTokenizedString. Most cases run one pre-tokenizer over a fresh
 * string and compare the normalized text of each resulting piece. Other cases drive split and
 * tokenize directly with lambdas to pin down how empty, removed, already tokenized and failing
 * pieces are handled. The last test turns tokenized pieces into encodings and checks how offsets
 * are converted for byte, character and no-offset modes, and how word indices are assigned.
 */
#include <gtest/gtest.h>

#include "lexmint/pre_tokenizer.hpp"

namespace lexmint {
namespace {

using namespace pre_tokenizers;
using Pieces = std::vector<std::string>;

// Reads only the normalized text of each piece, so offsets and tokens are ignored.
Pieces pieces_of(const PreTokenizedString& p) {
  Pieces out;
  for (const auto& s : p.splits()) out.push_back(s.normalized.get());
  return out;
}

// Fails the test on an error but still returns the pieces, so the later comparison shows what was
// left.
Pieces run(const PreTokenizerWrapper& pre, const std::string& text) {
  auto p = PreTokenizedString::from_str(text);
  auto r = pre.pre_tokenize(p);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return pieces_of(p);
}

TEST(PreTokenizers, PatternKinds) {
  // Splits on whitespace and puts each punctuation mark in its own piece.
  EXPECT_EQ(run(BertPreTokenizer{}, "Hey, you."), (Pieces{"Hey", ",", "you", "."}));
  // Keeps runs of word characters and runs of other non-space characters, so "$." stays whole.
  EXPECT_EQ(run(Whitespace{}, "Hello  $."), (Pieces{"Hello", "$."}));
  // U+3000 counts as whitespace here.
  EXPECT_EQ(run(WhitespaceSplit{}, " a\u3000b "), (Pieces{"a", "b"}));
  // The doubled delimiter leaves no empty piece between its two dashes.
  EXPECT_EQ(run(CharDelimiterSplit{U'-'}, "a-b--c"), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(run(Digits{true}, "a123b"), (Pieces{"a", "1", "2", "3", "b"}));
  EXPECT_EQ(run(Digits{false}, "a123b"), (Pieces{"a", "123", "b"}));
  // Each punctuation mark stands alone, the two ! included, while the euro sign stays inside
  // "b€c".
  EXPECT_EQ(run(Punctuation{}, "a$b\u20ACc!!"), (Pieces{"a", "$", "b\u20ACc", "!", "!"}));
  // An empty sequence leaves the input as one piece.
  EXPECT_EQ(run(Sequence{}, "a b"), (Pieces{"a b"}));
  // The pre-tokenizers apply in order, each on the pieces the previous one made.
  EXPECT_EQ(run(Sequence{{WhitespaceSplit{}, Digits{true}}}, "ab 12"), (Pieces{"ab", "1", "2"}));
}

TEST(PreTokenizers, SplitWithPatternSettings) {
  auto literal = Split::create(SplitPattern::string("."), SplitDelimiterBehavior::Removed, false);
  ASSERT_TRUE(literal);
  EXPECT_EQ(run(*literal, "a.b"), (Pieces{"a", "b"}));
  auto inverted = Split::create(SplitPattern::regex("\\d+"), SplitDelimiterBehavior::Removed, true);
  // Inverted makes the matches the pieces: with Removed the letters go and only the digit runs
  // remain.
  EXPECT_EQ(run(*inverted, "ab12cd345"), (Pieces{"12", "345"}));
  Split copy = *inverted;
  EXPECT_EQ(run(copy, "x9"), (Pieces{"9"}));
  // An unclosed class is refused when the Split is created.
  EXPECT_FALSE(Split::create(SplitPattern::regex("[a"), SplitDelimiterBehavior::Removed, false));
}

TEST(PreTokenizers, Metaspace) {
  EXPECT_EQ(run(Metaspace(U'\u2581', PrependScheme::Always, true), "Hey friend"),
            (Pieces{"\u2581Hey", "\u2581friend"}));
  // Never puts no prefix on the first word, but the space before "friend" still becomes ▁ and
  // starts the second piece.
  EXPECT_EQ(run(Metaspace(U'\u2581', PrependScheme::Never, true), "Hey friend"), (Pieces{"Hey", "\u2581friend"}));
  // Without splitting, the replaced space stays inside one piece.
  EXPECT_EQ(run(Metaspace(U'\u2581', PrependScheme::Always, false), "Hey friend"), (Pieces{"\u2581Hey\u2581friend"}));
  // With `first`, only the piece that starts the input gets the prefix.
  auto p = PreTokenizedString::from_str("ab cd");
  // Cuts the input by hand into "ab" and " cd", so the second piece starts at the space.
  ASSERT_TRUE(p.split([](std::size_t, NormalizedString n) -> Result<std::vector<PreTokenizedString::Split>> {
    return as_splits({*n.slice(0, 2), *n.slice(2, 5)});
  }));
  ASSERT_TRUE(Metaspace(U'\u2581', PrependScheme::First, true).pre_tokenize(p));
  // "ab" starts the input and gets a prefix, while the space of " cd" itself becomes ▁.
  EXPECT_EQ(pieces_of(p), (Pieces{"\u2581ab", "\u2581cd"}));
  auto q = PreTokenizedString::from_str("ab cd");
  ASSERT_TRUE(q.split([](std::size_t, NormalizedString n) -> Result<std::vector<PreTokenizedString::Split>> {
    return as_splits({*n.slice(0, 1), *n.slice(1, 5)});
  }));
  ASSERT_TRUE(Metaspace(U'\u2581', PrependScheme::First, true).pre_tokenize(q));
  // "b cd" does not start the input, so "b" gets no prefix, and its space splits it before "cd".
  EXPECT_EQ(pieces_of(q), (Pieces{"\u2581a", "b", "\u2581cd"}));
  // Offsets of the prefix point at the first character.
  auto r = PreTokenizedString::from_str("Hey");
  ASSERT_TRUE(Metaspace(U'\u2581', PrependScheme::Always, true).pre_tokenize(r));
  // The range 0..3 covers the three bytes of ▁, which map to the span of H, 0..1.
  EXPECT_EQ(r.splits()[0].normalized.to_original_range(0, 3), (Offsets{0, 1}));
}

TEST(PreTokenizers, MetaspaceDecoding) {
  using V = std::vector<std::string>;
  // With Always, the ▁ of the first token counts as a prefix and is dropped, and later ones become
  // spaces.
  EXPECT_EQ(*Metaspace(U'\u2581', PrependScheme::Always, true).decode_chain({"\u2581Hey", "\u2581friend"}),
            (V{"Hey", " friend"}));
  // With Never, every ▁ becomes a space, the first one included.
  EXPECT_EQ(*Metaspace(U'\u2581', PrependScheme::Never, true).decode_chain({"\u2581Hey", "\u2581friend"}),
            (V{" Hey", " friend"}));
  EXPECT_EQ(*Metaspace(U'\u2581', PrependScheme::Always, true).decode_chain({"\u2581a\u2581b"}), (V{"ab"}));
}

TEST(PreTokenizers, UnicodeScripts) {
  // Hiragana and Han characters stay together in one piece.
  EXPECT_EQ(run(UnicodeScripts{}, "\u3072\u3089\u6F22\u5B57"), (Pieces{"\u3072\u3089\u6F22\u5B57"}));
  // Latin letters and digits go into separate pieces.
  EXPECT_EQ(run(UnicodeScripts{}, "abc123"), (Pieces{"abc", "123"}));
  EXPECT_EQ(run(UnicodeScripts{}, "ab cd"), (Pieces{"ab cd"}));
  EXPECT_EQ(run(UnicodeScripts{}, "ab \u0430\u0431"), (Pieces{"ab ", "\u0430\u0431"}));
  // Leading spaces are dropped, and input made only of spaces leaves no piece.
  EXPECT_EQ(run(UnicodeScripts{}, "  ab"), (Pieces{"ab"}));
  EXPECT_EQ(run(UnicodeScripts{}, "   "), (Pieces{}));
  // The prolonged sound mark between two Han characters does not break the piece.
  EXPECT_EQ(run(UnicodeScripts{}, "\u6F22\u30FC\u6F22"), (Pieces{"\u6F22\u30FC\u6F22"}));
  // Unassigned in Unicode 9.0 (U+0870, Arabic, 14.0) counts like a space.
  EXPECT_EQ(run(UnicodeScripts{}, "a\u0870b"), (Pieces{"a\u0870b"}));
}

TEST(PreTokenizers, FixedLength) {
  auto five = FixedLength::create();
  ASSERT_TRUE(five);
  // The default length is 5, so twelve characters give pieces of 5, 5 and 2.
  EXPECT_EQ(run(*five, "abcdefghijkl"), (Pieces{"abcde", "fghij", "kl"}));
  // Length counts characters, not bytes: three two-byte é give "éé" and then "é".
  EXPECT_EQ(run(*FixedLength::create(2), "\u00E9\u00E9\u00E9"), (Pieces{"\u00E9\u00E9", "\u00E9"}));
  EXPECT_EQ(run(*five, ""), (Pieces{}));
  auto zero = FixedLength::create(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "FixedLength length must be at least 1");
}

TEST(PreTokenizedString, SplitRulesAndTokenPieces) {
  auto p = PreTokenizedString::from_str("abc");
  // The callback receives each piece's index; there is one piece at first, so the index is 0.
  ASSERT_TRUE(p.split([](std::size_t i, NormalizedString n) -> Result<std::vector<PreTokenizedString::Split>> {
    EXPECT_EQ(i, 0u);
    std::vector<PreTokenizedString::Split> out;
    out.push_back({*n.slice(0, 1), std::vector<Token>{Token{7, "a", {0, 1}}}});
    out.push_back({*n.slice(1, 1), std::nullopt});  // empty: dropped
    out.push_back({*n.slice(1, 3), std::nullopt});
    return out;
  }));
  // Two pieces remain: "a", which carries a token, and "bc".
  ASSERT_EQ(p.splits().size(), 2u);
  std::vector<std::size_t> seen;
  // The callback sees only untokenized pieces, while the indices still count the token-bearing
  // piece.
  ASSERT_TRUE(p.split([&](std::size_t i, NormalizedString) -> Result<std::vector<PreTokenizedString::Split>> {
    seen.push_back(i);
    return std::vector<PreTokenizedString::Split>{};  // removes the piece
  }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1}));  // the token piece still counts
  ASSERT_EQ(p.splits().size(), 1u);
  auto failing = PreTokenizedString::from_str("x");
  auto r = failing.split([](std::size_t, NormalizedString) -> Result<std::vector<PreTokenizedString::Split>> {
    return make_error(ErrorKind::PreTokenizer, "boom");
  });
  ASSERT_FALSE(r);
  // After a failing callback, the test expects no pieces to be left.
  EXPECT_TRUE(failing.splits().empty());
}

// "h\u00E9llo world" cut at the space; the first piece gives four tokens (one reversed), the
// second none.
PreTokenizedString tokenized_hello() {
  auto p = PreTokenizedString::from_str("h\u00E9llo world");
  EXPECT_TRUE(WhitespaceSplit{}.pre_tokenize(p));
  // Token offsets are relative to the piece: (6,6) is empty, (4,2) is reversed, and "world" gets
  // no tokens at all.
  EXPECT_TRUE(p.tokenize([](std::string_view piece) -> Result<std::vector<Token>> {
    if (piece == "world") return std::vector<Token>{};
    return std::vector<Token>{Token{1, "h\u00E9", {0, 3}}, Token{2, "llo", {3, 6}}, Token{3, "x", {6, 6}},
                              Token{4, "bad", {4, 2}}};
  }));
  return p;
}

TEST(PreTokenizedString, IntoEncodingOffsetsAndWords) {
  // Byte mode passes offsets through, and the piece starts the input, so there is no shift; with
  // no word given, each token takes the piece index 0.
  auto bytes = tokenized_hello().into_encoding(std::nullopt, 1, OffsetType::Byte);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->offsets(), (std::vector<Offsets>{{0, 3}, {3, 6}, {6, 6}, {4, 2}}));  // reversed stays
  EXPECT_EQ(bytes->type_ids(), (std::vector<std::uint32_t>(4, 1)));
  EXPECT_EQ(bytes->words(), (std::vector<std::optional<std::uint32_t>>(4, 0)));
  EXPECT_EQ(bytes->tokens()[0], "h\u00E9");

  auto chars = tokenized_hello().into_encoding(3, 0, OffsetType::Char);
  // é is two bytes but one character, so 0..3 becomes 0..2 and 3..6 becomes 2..5.
  EXPECT_EQ(chars->offsets()[0], (Offsets{0, 2}));
  EXPECT_EQ(chars->offsets()[1], (Offsets{2, 5}));
  // The given word index 3 replaces the piece index on every token.
  EXPECT_EQ(chars->words(), (std::vector<std::optional<std::uint32_t>>(4, 3)));

  auto none = tokenized_hello().into_encoding(std::nullopt, 1, OffsetType::None);
  EXPECT_EQ(none->type_ids(), (std::vector<std::uint32_t>(4, 0)));
  EXPECT_EQ(none->offsets(), (std::vector<Offsets>(4, {0, 0})));
  EXPECT_EQ(none->tokens(), (std::vector<std::string>(4, "")));
  EXPECT_EQ(none->words(), (std::vector<std::optional<std::uint32_t>>(4, std::nullopt)));

  auto end = PreTokenizedString::from_str("h\u00E9llo");
  ASSERT_TRUE(end.tokenize([](std::string_view) -> Result<std::vector<Token>> {
    return std::vector<Token>{Token{1, "llo", {3, 6}}, Token{2, "", {6, 6}}};
  }));
  auto c = std::move(end).into_encoding(std::nullopt, 0, OffsetType::Char);
  EXPECT_EQ(c->offsets(), (std::vector<Offsets>{{2, 5}, {6, 6}}));  // empty at the end stays in bytes

  // Pieces with empty model output still take a word index.
  auto three = PreTokenizedString::from_str("a b c");
  ASSERT_TRUE(WhitespaceSplit{}.pre_tokenize(three));
  ASSERT_TRUE(three.tokenize([](std::string_view piece) -> Result<std::vector<Token>> {
    if (piece == "b") return std::vector<Token>{};
    return std::vector<Token>{Token{9, std::string(piece), {0, 1}}};
  }));
  auto words = std::move(three).into_encoding(std::nullopt, 0, OffsetType::Byte);
  // Word indices follow the pieces: "a" is 0, "b" uses up 1 without tokens, and "c" is 2.
  EXPECT_EQ(words->words(), (std::vector<std::optional<std::uint32_t>>{0, 2}));

  auto empty = PreTokenizedString::from_str("");
  ASSERT_TRUE(empty.split([](std::size_t, NormalizedString n) -> Result<std::vector<PreTokenizedString::Split>> {
    return as_splits({std::move(n)});
  }));
  // The one empty piece of empty input yields an empty encoding.
  EXPECT_TRUE(std::move(empty).into_encoding(std::nullopt, 0, OffsetType::Char)->empty());

  auto untokenized = PreTokenizedString::from_str("x");
  // Converting pieces that were never tokenized is an error.
  auto err = std::move(untokenized).into_encoding(std::nullopt, 0, OffsetType::Byte);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "Split has not been tokenized, call `PreTokenizedString::tokenize` first");
}

}  // namespace
}  // namespace lexmint
