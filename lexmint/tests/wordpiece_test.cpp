/*
 * Tests WordPiece, which splits a word into vocabulary pieces with a continuing prefix and gives
 * the whole word one unknown token when it cannot be split or is too long. The tests also cover
 * the builder's limits, the error when the unknown token is missing, its defaults, and WordLevel,
 * which maps a whole word to one id. Offsets are byte ranges in the word.
 */
#include <gtest/gtest.h>

#include "test_fixtures.hpp"

#include "lexmint/models/wordlevel.hpp"
#include "lexmint/models/wordpiece.hpp"

namespace lexmint::models {
namespace {

using lexmint::fixtures::vocab_of;

TEST(WordPieceTokenize, Cases) {
  const std::string word100(100, 'a');
  const std::string word101(101, 'a');
  // Ids follow the order of the list given to vocab_of: [UNK] 0, un 1, ##aff 2, ##able 3, é 4, ##x
  // 5, then the two long words and "a".
  WordPiece wp = WordPiece::builder()
                     .vocab(vocab_of({"[UNK]", "un", "##aff", "##able", "é", "##x", word100, word101, "a"}))
                     .build();
  struct Case {
    std::string word;
    std::vector<Token> tokens;
  };
  // "unknown" starts with "un", but its remainder has no ## piece, so the whole word becomes one
  // [UNK] over {0, 7}. word101 is in the vocabulary yet exceeds the default limit of 100
  // characters. é is 2 bytes, so ##x starts at 2.
  const std::vector<Case> cases = {
      {"unaffable", {{1, "un", {0, 2}}, {2, "##aff", {2, 5}}, {3, "##able", {5, 9}}}},
      {"éx", {{4, "é", {0, 2}}, {5, "##x", {2, 3}}}},
      {"unknown", {{0, "[UNK]", {0, 7}}}},  // first piece matches, the rest does not
      {word100, {{6, word100, {0, 100}}}},
      {word101, {{0, "[UNK]", {0, 101}}}},  // in the vocabulary but too long
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto r = wp.tokenize(c.word);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.tokens);
  }
}

TEST(WordPieceTokenize, LimitsAndMissingUnk) {
  // With a limit of 0, empty input still yields no tokens, and any non-empty word is over the
  // limit and becomes [UNK] over all its bytes.
  WordPiece zero = WordPiece::builder().vocab(vocab_of({"[UNK]", "a"})).max_input_chars_per_word(0).build();
  EXPECT_TRUE(zero.tokenize("")->empty());
  EXPECT_EQ(*zero.tokenize("a"), (std::vector<Token>{{0, "[UNK]", {0, 1}}}));

  // The configured unknown token "<oov>" is absent from the vocabulary, so an unmatched word is an
  // error. The message names [UNK] regardless of the configured token.
  WordPiece custom = WordPiece::builder().vocab(vocab_of({"a"})).unk_token("<oov>").build();
  auto r = custom.tokenize("b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WordPiece error: Missing [UNK] token from the vocabulary");
  EXPECT_EQ(r.error().debug(), "MissingUnkToken");

  WordPiece defaults = WordPiece::builder().build();
  EXPECT_EQ(defaults.unk_token(), "[UNK]");
  EXPECT_EQ(defaults.continuing_subword_prefix(), "##");
  EXPECT_EQ(defaults.max_input_chars_per_word(), 100u);
}

TEST(WordLevelTokenize, Cases) {
  // The unknown token defaults to "<unk>". "héllo" is 6 bytes and not in the vocabulary, so it
  // maps to id 0 over {0, 6}.
  WordLevel wl = WordLevel::builder().vocab(vocab_of({"<unk>", "hello"})).build();
  EXPECT_EQ(wl.unk_token(), "<unk>");
  EXPECT_EQ(*wl.tokenize("hello"), (std::vector<Token>{{1, "hello", {0, 5}}}));
  EXPECT_EQ(*wl.tokenize("héllo"), (std::vector<Token>{{0, "<unk>", {0, 6}}}));
  EXPECT_EQ(wl.id_to_token(1), "hello");
  EXPECT_EQ(wl.id_to_token(9), std::nullopt);

  // Without "<unk>" in the vocabulary, an unknown word is an error rather than a token.
  WordLevel missing = WordLevel::builder().vocab(vocab_of({"hello"})).build();
  auto r = missing.tokenize("bye");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WordLevel error: Missing [UNK] token from the vocabulary");
}

}  // namespace
}  // namespace lexmint::models
