/*
 * Tests that ModelWrapper passes each call through to its model for four kinds (BPE, WordPiece,
 * WordLevel and Unigram), that model errors reach the caller unchanged, and that the word caches
 * of BPE and Unigram give the same tokens under concurrent use as a copy used before any threads.
 * Each case tags its failures with the variant index of the model kind.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lexmint/model.hpp"

namespace lexmint {
namespace {

std::vector<ModelWrapper> all_kinds() {
  // One vocab for all kinds, with "ab" at id 2. BPE gets the merge a+b, and in Unigram the whole
  // piece "ab" (-1) outscores "a"+"b" (-2), so every kind must return the single token {2, "ab",
  // {0, 2}}.
  Vocab v{{"a", 0}, {"b", 1}, {"ab", 2}, {"<unk>", 3}, {"[UNK]", 4}};
  std::vector<ModelWrapper> models;
  models.emplace_back(*models::BPE::builder().vocab_and_merges(v, {{"a", "b"}}).build());
  models.emplace_back(models::WordPiece::builder().vocab(v).build());
  models.emplace_back(models::WordLevel::builder().vocab(v).build());
  models.emplace_back(*models::Unigram::from_vocab({{"a", -1}, {"b", -1}, {"ab", -1}, {"<unk>", 0}}, 3, false));
  return models;
}

TEST(ModelWrapper, DispatchesEveryKind) {
  for (const ModelWrapper& m : all_kinds()) {
    SCOPED_TRACE(m.kind().index());
    auto tokens = m.tokenize("ab");
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ((*tokens)[0], (Token{2, "ab", {0, 2}}));
    EXPECT_EQ(m.token_to_id("ab"), 2u);
    // "##b" is not in the vocab, so it gets no id even for WordPiece.
    EXPECT_EQ(m.token_to_id("##b"), std::nullopt);  // exact: no prefix handling
    EXPECT_EQ(m.id_to_token(0), "a");
    // An id outside the vocab gives nullopt rather than an error.
    EXPECT_EQ(m.id_to_token(1000), std::nullopt);
    EXPECT_EQ(m.get_vocab().at("b"), 1u);
  }
}

TEST(ModelWrapper, ErrorsPassThrough) {
  // A WordLevel built with no vocab lacks [UNK], so even one unknown word fails.
  ModelWrapper wl(models::WordLevel::builder().build());
  EXPECT_EQ(wl.tokenize("x").error().message, "WordLevel error: Missing [UNK] token from the vocabulary");
  // The duplicate piece "a" counts twice in the vocab size but once in the string-keyed map. With
  // no unk id, the unknown "b" is an error.
  ModelWrapper uni(*models::Unigram::from_vocab({{"a", 0}, {"a", 0}}, std::nullopt, false));
  EXPECT_EQ(uni.get_vocab_size(), 2u);
  EXPECT_EQ(uni.get_vocab().size(), 1u);
  EXPECT_EQ(uni.tokenize("b").error().message, "Encountered an unknown token but `unk_id` is missing");
}

// The word caches of BPE and Unigram: answers from a warm cache, filled concurrently by several
// threads, equal the answers of a fresh model.
TEST(ModelWrapper, WarmAndColdCacheAgreeAcrossThreads) {
  // The four merges build "lower" step by step (l+o, lo+w, e+r, low+er). Unigram gets its own
  // scores over the same pieces, with unk at id 0.
  Vocab v{{"l", 0}, {"o", 1}, {"w", 2}, {"e", 3}, {"r", 4}, {"lo", 5}, {"low", 6}, {"er", 7}, {"lower", 8}, {"<unk>", 9}};
  std::vector<ModelWrapper> models;
  models.emplace_back(*models::BPE::builder()
                           .vocab_and_merges(v, {{"l", "o"}, {"lo", "w"}, {"e", "r"}, {"low", "er"}})
                           .unk_token("<unk>")
                           .build());
  models.emplace_back(*models::Unigram::from_vocab(
      {{"<unk>", 0}, {"l", -2}, {"o", -2}, {"w", -2}, {"e", -2}, {"r", -2}, {"lo", -2.5}, {"low", -3}, {"er", -2.5}},
      0, false));
  // The list mixes whole vocab words, partial words, reversed letters, a repeated word, and words
  // with characters outside the vocab that need the unknown token.
  const std::vector<std::string> words = {"lower", "low", "lowe", "owl", "rewol", "lowerlower", "xlow", "é"};
  for (const ModelWrapper& model : models) {
    SCOPED_TRACE(model.kind().index());
    std::vector<std::vector<Token>> cold;
    {
      // Answers of a copy, taken before any threaded call, serve as the reference.
      const ModelWrapper fresh = model;
      for (const auto& w : words) cold.push_back(*fresh.tokenize(w));
    }
    // One counter per thread, so no two threads write the same int.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop variable changes while the threads run.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 100; ++round) {
          for (std::size_t i = 0; i < words.size(); ++i) {
            auto r = model.tokenize(words[i]);
            if (!r || *r != cold[i]) ++mismatches[t];
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int n : mismatches) EXPECT_EQ(n, 0);
  }
}

}  // namespace
}  // namespace lexmint
