/*
 * Tests the Unigram model built from (piece, score) vocabularies: build errors, the choice of the
 * best-scoring segmentation and its tie rules, the fusing of unknown characters, byte fallback
 * with byte offsets, vocabulary queries, and the encode cache. Each case builds a model through
 * make and checks encode (piece strings) or tokenize (ids, strings and offsets).
 */
#include <gtest/gtest.h>

#include "lexmint/models/unigram.hpp"

namespace lexmint::models {
namespace {

// Builds the model and records a failed build as a test failure before moving the model out.
Unigram make(std::vector<Unigram::Piece> vocab, std::optional<std::size_t> unk_id, bool byte_fallback = false) {
  auto m = Unigram::from_vocab(std::move(vocab), unk_id, byte_fallback);
  EXPECT_TRUE(m);
  return *std::move(m);
}

using Strings = std::vector<std::string>;

TEST(UnigramBuild, Errors) {
  auto empty = Unigram::from_vocab({}, 0, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "The vocabulary is empty but at least <unk> is needed");
  EXPECT_EQ(empty.error().debug(), "EmptyVocabulary");
  // With three pieces the valid ids are 0 to 2, so unk_id 3 is one past the end.
  auto past = Unigram::from_vocab({{"a", -1}, {"b", -1}, {"c", -1}}, 3, false);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().debug(), "UnkIdNotInVocabulary");
  EXPECT_EQ(past.error().display(), "The `unk_id` is larger than vocabulary size");

  // An empty vocabulary without an unk id still builds. It encodes empty text to nothing, but it
  // fails on any character because no piece and no <unk> can cover it.
  Unigram none = make({}, std::nullopt);
  EXPECT_TRUE(none.encode("")->empty());
  auto r = none.encode("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Encountered an unknown token but `unk_id` is missing");
}

TEST(UnigramEncode, BestPathAndTies) {
  struct Case {
    std::vector<Unigram::Piece> vocab;
    std::string text;
    Strings expected;
  };
  // A path's score is the sum of its piece scores. In the third case "a"+"b" totals -2.0 and beats
  // "ab" at -2.5. In the fourth, "ab"+"c" and "a"+"bc" both total -2.0; the last piece of "a"+"bc"
  // starts at 1, earlier than 2, so it wins. In the fifth, "xyz" (-3.0) ties "xy"+"z" (-1.5-1.5)
  // and wins with its last piece starting at 0. In the sixth, "xy"+"z" totals -2.5 and beats -3.0.
  const std::vector<Case> cases = {
      {{{"a", -1.0}, {"ab", -1.0}}, "ab", {"ab"}},                 // unknown b never beats "ab"
      {{{"a", -1.0}, {"b", -1.0}, {"ab", -2.0}}, "ab", {"ab"}},    // equal totals: first offered wins
      {{{"a", -1.0}, {"b", -1.0}, {"ab", -2.5}}, "ab", {"a", "b"}},
      // Equal totals: the path whose last piece starts earliest wins.
      {{{"ab", -1.0}, {"c", -1.0}, {"a", -1.0}, {"bc", -1.0}}, "abc", {"a", "bc"}},
      {{{"x", -1.0}, {"xyz", -3.0}, {"xy", -1.5}, {"z", -1.5}}, "xyz", {"xyz"}},
      {{{"x", -1.0}, {"xyz", -3.0}, {"xy", -1.0}, {"z", -1.5}}, "xyz", {"xy", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Unigram m = make(c.vocab, std::nullopt);
    auto r = m.encode(c.text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }
  // Without an unk id, text that no piece covers makes encode fail.
  Unigram m = make({{"a", -1.0}, {"ab", -1.0}}, std::nullopt);
  EXPECT_FALSE(m.encode("b"));
}

TEST(UnigramTokenize, UnknownsFuseAndByteFallback) {
  // id 0 <unk>, then a, the byte pieces of é (C3 A9) and one of ☃ (E2 98 83).
  std::vector<Unigram::Piece> vocab = {{"<unk>", 0.0}, {"a", -1.0}, {"<0xC3>", -5.0}, {"<0xA9>", -5.0},
                                       {"<0xE2>", -5.0}};
  // With unk id 0 and no byte fallback, consecutive unknown characters merge into one <unk> token
  // spanning all their bytes. Each ☃ is 3 bytes, so "☃☃" gets offsets {0, 6}.
  Unigram fused = make(vocab, 0);
  EXPECT_EQ(*fused.encode("a☃☃a"), (Strings{"a", "☃☃", "a"}));
  auto tokens = fused.tokenize("☃☃a");
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0], (Token{0, "☃☃", {0, 6}}));
  EXPECT_EQ((*tokens)[1], (Token{1, "a", {6, 7}}));

  // With byte fallback, é has both of its byte pieces, so it becomes ids 2 and 3, each carrying
  // the offsets of the whole character. ☃ lacks pieces for its second and third bytes, so it falls
  // back to <unk> over bytes 1 to 4.
  Unigram bytes = make(vocab, 0, true);
  auto e = bytes.tokenize("é");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<Token>{{2, "<0xC3>", {0, 2}}, {3, "<0xA9>", {0, 2}}}));
  auto snow = bytes.tokenize("a☃");
  EXPECT_EQ(*snow, (std::vector<Token>{{1, "a", {0, 1}}, {0, "☃", {1, 4}}}));

  Unigram no_unk = make(vocab, std::nullopt, true);
  EXPECT_FALSE(no_unk.tokenize("é"));  // encode fails before byte fallback is tried
}

TEST(UnigramModel, VocabularyQueriesAndCache) {
  // "a" appears twice. token_to_id returns the later id 1, get_vocab_size counts all 3 entries,
  // get_vocab holds 2 distinct strings, and both ids 0 and 1 map back to "a".
  Unigram m = make({{"a", -1.0}, {"a", -2.0}, {"b", -1.0}}, std::nullopt);
  EXPECT_EQ(m.token_to_id("a"), 1u);
  EXPECT_EQ(m.get_vocab_size(), 3u);
  EXPECT_EQ(m.get_vocab().size(), 2u);
  EXPECT_EQ(m.id_to_token(0), "a");
  EXPECT_EQ(m.id_to_token(1), "a");
  EXPECT_EQ(m.id_to_token(3), std::nullopt);
  EXPECT_EQ(m.min_score(), -2.0);

  // The 256-character text is encoded without entering the cache, while the short "ab" is cached
  // after its first encode and gives the same pieces on the second.
  const std::string long_text(256, 'a');
  ASSERT_EQ(m.encode(long_text)->size(), 256u);
  EXPECT_EQ(m.cache().size(), 0u);
  auto cold = m.encode("ab");
  EXPECT_EQ(m.cache().size(), 1u);
  EXPECT_EQ(*m.encode("ab"), *cold);
  // A copied model starts with an empty cache.
  Unigram copy = m;
  EXPECT_EQ(copy.cache().size(), 0u);
}

TEST(UnigramTokenize, ByteOffsetsAfterMultibyte) {
  // Offsets count bytes: € takes 3 bytes, so x spans {3, 4}.
  Unigram m = make({{"€", -1.0}, {"x", -1.0}}, std::nullopt);
  auto t = m.tokenize("€x");
  EXPECT_EQ((*t)[1].offsets, (Offsets{3, 4}));
}

}  // namespace
}  // namespace lexmint::models
