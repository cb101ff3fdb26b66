/*
 * Tests the BPE model. The first group covers the builder: the dropout range, merges checked
 * against the vocabulary, and the rank of a repeated merge. Then come merges-file parsing and
 * tokenize: merge order, byte fallback and unknown handling, subword prefix and end-of-word
 * suffix, ignore_merges and dropout, dense versus sparse ids, and the result cache. build() wraps
 * a builder and reports the build error's display text when it fails. values() and offsets()
 * reduce a token list to what each assertion compares.
 */
#include <gtest/gtest.h>

#include "test_fixtures.hpp"

#include <cmath>
#include <limits>

#include "lexmint/models/bpe.hpp"

namespace lexmint::models {
namespace {

using lexmint::fixtures::vocab_of;

BPE build(BpeBuilder builder) {
  auto bpe = builder.build();
  EXPECT_TRUE(bpe) << (bpe ? "" : bpe.error().display());
  return *std::move(bpe);
}

std::vector<std::string> values(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.value);
  return out;
}

std::vector<Offsets> offsets(const std::vector<Token>& tokens) {
  std::vector<Offsets> out;
  for (const auto& t : tokens) out.push_back(t.offsets);
  return out;
}

TEST(BpeBuild, DropoutRange) {
  // Both ends, 0 and 1, are accepted; NaN fails the range check like any value outside it.
  for (float ok : {0.0f, 0.5f, 1.0f}) EXPECT_TRUE(BPE::builder().dropout(ok).build()) << ok;
  for (float bad : {1.0001f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    auto r = BPE::builder().dropout(bad).build();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Dropout should be between 0 and 1, inclusive");
    EXPECT_EQ(r.error().debug(), "InvalidDropout");
  }
}

TEST(BpeBuild, MergeValidation) {
  struct Case {
    Vocab vocab;
    Merges merges;
    std::optional<std::string> prefix;
    std::string message;
  };
  // The left token is checked before the right one, then the merged text. With a prefix, the
  // prefix is removed from the right token before joining, so "un" and "##able" need "unable". A
  // right token shorter than the prefix is reported itself.
  const std::vector<Case> cases = {
      {vocab_of({"b", "ab"}), {{"a", "b"}}, {}, "Token `a` out of vocabulary"},
      {vocab_of({"ab"}), {{"a", "c"}}, {}, "Token `a` out of vocabulary"},  // left named first
      {vocab_of({"a"}), {{"a", "c"}}, {}, "Token `c` out of vocabulary"},
      {vocab_of({"a", "b"}), {{"a", "b"}}, {}, "Token `ab` out of vocabulary"},
      {vocab_of({"un", "##able"}), {{"un", "##able"}}, "##", "Token `unable` out of vocabulary"},
      // A right token shorter than the prefix cannot form a merged text.
      {vocab_of({"un", "#", "un#"}), {{"un", "#"}}, "##", "Token `#` out of vocabulary"},
  };
  for (const auto& c : cases) {
    auto builder = BPE::builder().vocab_and_merges(c.vocab, c.merges);
    if (c.prefix) builder.continuing_subword_prefix(*c.prefix);
    auto r = builder.build();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
  auto r = BPE::builder().vocab_and_merges(vocab_of({"a"}), {{"a", "x"}}).build();
  EXPECT_EQ(r.error().debug(), "MergeTokenOutOfVocabulary(\"x\")");
}

TEST(BpeBuild, LaterDuplicateMergeTakesItsRank) {
  // The pair (a, b) appears at positions 0 and 5. The merge map keeps one entry for it, with the
  // later rank 5, so six merges give five entries.
  Merges merges = {{"a", "b"}, {"c", "d"}, {"c", "e"}, {"d", "e"}, {"b", "c"}, {"a", "b"}};
  BPE bpe = build(BPE::builder().vocab_and_merges(
      vocab_of({"a", "b", "c", "d", "e", "ab", "cd", "ce", "de", "bc"}), merges));
  EXPECT_EQ(bpe.merges().at(merge_key(0, 1)).rank, 5u);
  EXPECT_EQ(bpe.merges().size(), 5u);
}

TEST(BpeMergeLines, Parsing) {
  // Lines starting with "#version" are skipped wherever they appear. A line that starts with a
  // space gives an empty left token.
  auto ok = parse_merge_lines({"#version: 0.2", "a b", " c", "#version again", "d e"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Merges{{"a", "b"}, {"", "c"}, {"d", "e"}}));
  // Each of these is refused: three parts, a double space, a trailing space, one word, and an
  // empty line.
  for (const std::string& bad : {"x y z", "x  y", "x y ", "xy", ""}) {
    auto r = parse_merge_lines({"#version", "a b", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Merges text file invalid at line 2");
    EXPECT_EQ(r.error().debug(), "BadMerges(2)");
  }
}

TEST(BpeTokenize, MergeOrderByRankThenLeftmost) {
  // "abcd": merge ranks prefer "bc" over "ab", so a, bc, d then bcd.
  BPE bpe = build(BPE::builder().vocab_and_merges(vocab_of({"a", "b", "c", "d", "ab", "bc", "bcd"}),
                                                  {{"b", "c"}, {"a", "b"}, {"bc", "d"}}));
  // The expected offsets are byte ranges into the piece: "bcd" covers bytes 1..4.
  auto tokens = bpe.tokenize("abcd");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(values(*tokens), (std::vector<std::string>{"a", "bcd"}));
  EXPECT_EQ(offsets(*tokens), (std::vector<Offsets>{{0, 1}, {1, 4}}));

  // Four equal characters: positions 0 and 2 merge first.
  BPE aa = build(BPE::builder().vocab_and_merges(vocab_of({"a", "aa"}), {{"a", "a"}}));
  EXPECT_EQ(values(*aa.tokenize("aaaa")), (std::vector<std::string>{"aa", "aa"}));
  EXPECT_EQ(values(*aa.tokenize("aaa")), (std::vector<std::string>{"aa", "a"}));

  // No merges: one token per character; empty piece: nothing.
  BPE plain = build(BPE::builder().vocab_and_merges(vocab_of({"a", "é"}), {}));
  // Offsets count bytes, so the two-byte é covers 1..3.
  EXPECT_EQ(offsets(*plain.tokenize("aéa")), (std::vector<Offsets>{{0, 1}, {1, 3}, {3, 4}}));
  EXPECT_TRUE(plain.tokenize("")->empty());
}

TEST(BpeTokenize, ByteFallbackAndUnknowns) {
  // The vocabulary has only the first byte token of ☃, so ☃ cannot be spelled in bytes. With
  // fuse_unk, the three ☃ in a row become one <unk> covering bytes 1..10.
  Vocab v = vocab_of({"<unk>", "a", "<0xC3>", "<0xA9>", "<0xE2>"});
  struct Case {
    std::string name;
    bool byte_fallback, fuse_unk, unk;
    std::string piece;
    std::vector<std::string> values;
    std::vector<Offsets> offsets;
  };
  const std::vector<Case> cases = {
      {"bytes of é", true, false, true, "éa", {"<0xC3>", "<0xA9>", "a"}, {{0, 1}, {1, 2}, {2, 3}}},
      // ☃ is E2 98 83: one byte token missing, so the character is unknown.
      {"incomplete bytes", true, false, true, "☃é", {"<unk>", "<0xC3>", "<0xA9>"}, {{0, 3}, {3, 4}, {4, 5}}},
      {"fused", false, true, true, "a☃☃☃a", {"a", "<unk>", "a"}, {{0, 1}, {1, 10}, {10, 11}}},
      {"not fused", false, false, true, "☃☃☃", {"<unk>", "<unk>", "<unk>"}, {{0, 3}, {3, 6}, {6, 9}}},
      // With no unk token an unknown character is dropped; the tokens after it keep their bytes.
      {"no unk token", false, false, false, "a☃a", {"a", "a"}, {{0, 1}, {4, 5}}},
      {"no unk token, first", false, false, false, "☃☃aa☃", {"a", "a"}, {{6, 7}, {7, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = BPE::builder().vocab_and_merges(v, {}).byte_fallback(c.byte_fallback).fuse_unk(c.fuse_unk);
    if (c.unk) builder.unk_token("<unk>");
    BPE bpe = build(builder);
    auto tokens = bpe.tokenize(c.piece);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(values(*tokens), c.values);
    EXPECT_EQ(offsets(*tokens), c.offsets);
  }
}

TEST(BpeTokenize, UnkTokenMissingFromVocab) {
  // The missing unk token only matters once an unknown character appears, so "aa" succeeds and
  // "ab" fails.
  BPE bpe = build(BPE::builder().vocab_and_merges(vocab_of({"a"}), {}).unk_token("[UNK]"));
  EXPECT_TRUE(bpe.tokenize("aa"));
  auto r = bpe.tokenize("ab");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unk token `[UNK]` not found in the vocabulary");
  EXPECT_EQ(bpe.cache().size(), 1u);  // only the success was stored
}

TEST(BpeTokenize, PrefixAndSuffix) {
  // The prefix goes on every non-initial character and the suffix on the last one, so a lone "c"
  // gets only the suffix. "x" is not in the vocabulary and becomes <unk> at bytes 1..2.
  BPE bpe = build(BPE::builder()
                      .vocab_and_merges(vocab_of({"a", "##b", "##c</w>", "c</w>", "<unk>"}), {})
                      .continuing_subword_prefix("##")
                      .end_of_word_suffix("</w>")
                      .unk_token("<unk>"));
  auto tokens = bpe.tokenize("abc");
  EXPECT_EQ(values(*tokens), (std::vector<std::string>{"a", "##b", "##c</w>"}));
  EXPECT_EQ(offsets(*tokens), (std::vector<Offsets>{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(values(*bpe.tokenize("c")), (std::vector<std::string>{"c</w>"}));  // suffix, no prefix
  EXPECT_EQ(offsets(*bpe.tokenize("ax")), (std::vector<Offsets>{{0, 1}, {1, 2}}));
}

TEST(BpeTokenize, ByteFallbackWithPrefixKeepsOffsetsInThePiece) {
  // The lookup text "##é" is spelled with four byte tokens, the prefix bytes included.
  BPE bpe = build(BPE::builder()
                      .vocab_and_merges(vocab_of({"a", "<0x23>", "<0xC3>", "<0xA9>"}), {})
                      .continuing_subword_prefix("##")
                      .byte_fallback(true));
  auto tokens = bpe.tokenize("aé");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(values(*tokens), (std::vector<std::string>{"a", "<0x23>", "<0x23>", "<0xC3>", "<0xA9>"}));
  // Even though the prefix bytes produce their own tokens, every offset stays inside the three
  // bytes of "aé".
  for (const Token& t : *tokens) EXPECT_LE(t.offsets.second, 3u);
  EXPECT_EQ(*bpe.tokenize("aé"), *tokens);  // from the cache
}

TEST(BpeTokenize, IgnoreMergesAndDropout) {
  Vocab v = vocab_of({"a", "b", "ab", "abab", "<unk>"});
  Merges m = {{"a", "b"}};
  // With ignore_merges, a piece found whole in the vocabulary is returned as one token without
  // merging.
  BPE ignore = build(BPE::builder().vocab_and_merges(v, m).ignore_merges(true));
  auto whole = ignore.tokenize("abab");
  EXPECT_EQ(values(*whole), (std::vector<std::string>{"abab"}));
  EXPECT_EQ(offsets(*whole), (std::vector<Offsets>{{0, 4}}));

  BPE merging = build(BPE::builder().vocab_and_merges(v, m));
  EXPECT_EQ(values(*merging.tokenize("abab")), (std::vector<std::string>{"ab", "ab"}));

  // Dropout 1.0 drops every merge, the ignore_merges whole-piece lookup is not used either, and
  // nothing is cached. Dropout 0.0 behaves like no dropout, caching included.
  BPE all_dropped = build(BPE::builder().vocab_and_merges(v, m).ignore_merges(true).dropout(1.0f));
  EXPECT_EQ(values(*all_dropped.tokenize("abab")), (std::vector<std::string>{"a", "b", "a", "b"}));
  EXPECT_EQ(all_dropped.cache().size(), 0u);

  BPE zero = build(BPE::builder().vocab_and_merges(v, m).dropout(0.0f));
  EXPECT_EQ(values(*zero.tokenize("abab")), (std::vector<std::string>{"ab", "ab"}));
  EXPECT_EQ(zero.cache().size(), 1u);
}

// Token texts come from a table indexed by id when the ids are dense and from the id map when
// they are sparse; both give the same tokens.
TEST(BpeTokenize, DenseAndSparseIdsGiveTheSameTokens) {
  const Merges merges = {{"a", "b"}, {"ab", "c"}};
  // A stride of 1 gives dense ids 3..7; a stride of 1000 gives sparse ids 3000..7000. "abc" has id
  // 7 times the stride.
  for (TokenId stride : {1u, 1000u}) {
    SCOPED_TRACE(stride);
    Vocab vocab;
    TokenId id = 3;
    for (const char* t : {"a", "b", "c", "ab", "abc"}) vocab.emplace(t, (id++) * stride);
    BPE bpe = build(BPE::builder().vocab_and_merges(std::move(vocab), merges));
    for (int pass = 0; pass < 2; ++pass) {  // cold, then from the cache
      auto tokens = bpe.tokenize("abcab");
      ASSERT_TRUE(tokens);
      EXPECT_EQ(values(*tokens), (std::vector<std::string>{"abc", "ab"}));
      EXPECT_EQ(offsets(*tokens), (std::vector<Offsets>{{0, 3}, {3, 5}}));
      EXPECT_EQ((*tokens)[0].id, 7 * stride);
    }
  }
}

TEST(BpeCache, StoresShortPiecesUpToCapacity) {
  BPE bpe = build(BPE::builder().vocab_and_merges(vocab_of({"a", "b", "ab"}), {{"a", "b"}}));
  // A 300-byte piece is not cached, while the 255-byte piece is.
  const std::string long_piece(300, 'a');
  const std::string short_piece = std::string(253, 'a') + "ab";
  ASSERT_EQ(bpe.tokenize(long_piece)->size(), 300u);
  EXPECT_EQ(bpe.cache().size(), 0u);
  auto cold = bpe.tokenize(short_piece);
  EXPECT_EQ(bpe.cache().size(), 1u);
  EXPECT_EQ(*bpe.tokenize(short_piece), *cold);  // warm answer equals the cold one

  // A copy of the model starts with an empty cache of the default capacity.
  BPE copy = bpe;
  EXPECT_EQ(copy.cache().size(), 0u);
  EXPECT_EQ(copy.cache().capacity(), DEFAULT_CACHE_CAPACITY);

  // Inserting five more distinct pieces than the capacity leaves the cache at its capacity, and
  // tokenizing still works afterwards.
  for (std::size_t i = 0; i < DEFAULT_CACHE_CAPACITY + 5; ++i) ASSERT_TRUE(copy.tokenize("b" + std::to_string(i)));
  EXPECT_EQ(copy.cache().size(), DEFAULT_CACHE_CAPACITY);
  EXPECT_EQ(values(*copy.tokenize("abab")), (std::vector<std::string>{"ab", "ab"}));
}

}  // namespace
}  // namespace lexmint::models
