/*
 * Tests the probability helpers used when sampling: the variate draw, argmax, softmax, top-k
 * thresholds, nucleus truncation, rank order and token log-probabilities. The edge-case tables
 * cover NaN, infinities, ties, empty rows and out-of-range variates. Randomised rows with many
 * ties are checked against a plain sort, to pin results that must not depend on the internal
 * strategy.
 */
#include <gtest/gtest.h>

#include "decode_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vantro/engine/decode/probability.hpp"

namespace vantro::engine::decode {
namespace {

using namespace testing_rows;

// Rows with no drawable logit give 0. The first +inf wins outright. NaN and -inf are never drawn.
// A variate at or below 0 takes the first candidate with nonzero mass, and one at or above 1, or
// NaN, stays on the last drawable candidate.
TEST(SampleWithVariate, EdgeTable) {
  struct Case {
    const char* what;
    std::vector<float> row;
    float u;
    TokenId expected;
  } cases[] = {
      {"empty row", {}, 0.5f, 0},
      {"all -inf", {-kInf, -kInf, -kInf}, 0.5f, 0},
      {"all NaN", {kNaN, kNaN}, 0.5f, 0},
      {"NaN and -inf mix", {-kInf, kNaN, -kInf}, 0.3f, 0},
      {"one +inf wins whatever the variate", {1.0f, kInf, 2.0f}, 0.99f, 1},
      {"two +inf: the first", {0.0f, kInf, kInf}, 0.0f, 1},
      {"variate 0 takes the first candidate", {0.0f, 0.0f, 0.0f}, 0.0f, 0},
      {"variate 0 passes over underflowed candidates", {-200.0f, 0.0f, 0.0f}, 0.0f, 1},
      {"negative variate acts as 0", {-200.0f, 0.0f, 0.0f}, -3.0f, 1},
      {"masked tokens are never drawn", {-kInf, 0.0f, -kInf, 0.0f}, 0.6f, 3},
      {"NaN logits are skipped", {kNaN, 0.0f, kNaN, 0.0f}, 0.4f, 1},
      // The walk cannot rise above 1: the draw stays on the last candidate, never on the masked tail.
      {"variate 1 with a masked last index", {0.0f, 0.0f, -kInf}, 1.0f, 1},
      {"NaN variate with a NaN last index", {0.0f, 1.0f, kNaN}, kNaN, 1},
      {"variate above 1", {0.0f, 0.0f, 0.0f, -kInf}, 7.0f, 2},
      {"middle of two equal", {3.0f, 3.0f}, 0.49f, 0},
      {"upper half of two equal", {3.0f, 3.0f}, 0.51f, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_with_variate(c.row, c.u), c.expected) << c.what;
  }
}

// The cumulative bounds are 0.1, 0.3, 0.6 and 1.0. So 0.15 falls in [0.1,0.3) and picks 1, while
// 0.65 and 0.999 pick 3.
TEST(SampleWithVariate, FollowsTheCumulativeDistribution) {
  // Probabilities 0.1, 0.2, 0.3, 0.4 from their logs.
  const std::vector<float> row = {std::log(0.1f), std::log(0.2f), std::log(0.3f), std::log(0.4f)};
  struct Case {
    float u;
    TokenId expected;
  } cases[] = {{0.05f, 0}, {0.15f, 1}, {0.35f, 2}, {0.65f, 3}, {0.999f, 3}};
  for (const auto& c : cases) EXPECT_EQ(sample_with_variate(row, c.u), c.expected) << c.u;
}

// An empty or all-undrawable row gives 0, NaN is skipped, and among equal maxima, including +inf,
// the first index wins.
TEST(ArgmaxToken, GreedyRule) {
  EXPECT_EQ(argmax_token(std::vector<float>{}), 0u);
  EXPECT_EQ(argmax_token(std::vector<float>{1.0f, 5.0f, 5.0f}), 1u);
  EXPECT_EQ(argmax_token(std::vector<float>{kNaN, 2.0f, kNaN}), 1u);
  EXPECT_EQ(argmax_token(std::vector<float>{kNaN, -kInf}), 0u);
  EXPECT_EQ(argmax_token(std::vector<float>{1.0f, kInf, kInf}), 1u);
}

// NaN and -inf get probability 0, and two equal finite logits share 0.5 each. A +inf or a row with
// no finite logit yields no distribution.
TEST(SoftmaxProbabilities, MasksGiveZeroAndInfinityGivesNone) {
  const auto p = softmax_probabilities(std::vector<float>{0.0f, kNaN, -kInf, 0.0f});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.5f}));
  EXPECT_FALSE(softmax_probabilities(std::vector<float>{0.0f, kInf}));
  EXPECT_FALSE(softmax_probabilities(std::vector<float>{-kInf, kNaN}));
}

// The threshold is the k-th largest non-NaN value. With {1,3,3,2} and k 2, both 3s count, so the
// result is 3. k of 0 or at the row length cuts nothing and gives nullopt.
TEST(TopKThreshold, Table) {
  struct Case {
    const char* what;
    std::vector<float> row;
    std::uint64_t k;
    std::optional<float> expected;
  } cases[] = {
      {"k 0", {1, 2, 3}, 0, std::nullopt},
      {"k at row length", {1, 2, 3}, 3, std::nullopt},
      {"ties count separately", {1, 3, 3, 2}, 2, 3.0f},
      {"fewer non-NaN than k", {kNaN, 5, kNaN, 4}, 3, 4.0f},
      {"all NaN", {kNaN, kNaN, kNaN}, 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(top_k_threshold(c.row, c.k), c.expected) << c.what;
}

// 2000 values rounded to quarters in [-5,5] give many ties, and one NaN leaves 1999 ranked values.
// So k 1999 must return the smallest.
TEST(TopKThreshold, HeapAndSelectionAgreeWithSorting) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(-5.0f, 5.0f);
  std::vector<float> row(2000);
  for (auto& x : row) x = std::round(dist(gen) * 4.0f) / 4.0f;  // many ties
  row[17] = kNaN;
  std::vector<float> sorted;
  for (float x : row) {
    if (!std::isnan(x)) sorted.push_back(x);
  }
  std::sort(sorted.rbegin(), sorted.rend());
  for (std::uint64_t k : {1u, 40u, 256u, 257u, 1000u, 1999u}) {
    EXPECT_EQ(top_k_threshold(row, k), sorted[std::min<std::size_t>(k, sorted.size()) - 1]) << k;
  }
}

// The first n pairs after the call are the kept ones. n is the smallest ranked count whose mass
// reaches p, and never below 1.
TEST(NucleusKeepCount, SmallCases) {
  struct Case {
    const char* what;
    std::vector<float> probs;
    float p;
    std::size_t expected;
    std::vector<std::size_t> kept;  // indices of the kept pairs, as a set
  } cases[] = {
      {"p 0 keeps the most probable", {0.2f, 0.5f, 0.3f}, 0.0f, 1, {1}},
      {"p above the mass keeps all", {0.2f, 0.5f, 0.3f}, 1.5f, 3, {0, 1, 2}},
      {"0.5 + 0.3 reaches 0.8", {0.5f, 0.3f, 0.2f}, 0.8f, 2, {0, 1}},
      {"equal probabilities by index", {0.25f, 0.25f, 0.25f, 0.25f}, 0.5f, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<ScoredToken> pairs;
    for (std::size_t i = 0; i < c.probs.size(); ++i) pairs.push_back({i, c.probs[i]});
    const std::size_t n = nucleus_keep_count(pairs, c.p);
    EXPECT_EQ(n, c.expected) << c.what;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i) kept.push_back(pairs[i].index);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept) << c.what;
  }
}

// Only the set of the first n indices must match the ranked prefix; their order inside the prefix
// may differ.
TEST(NucleusKeepCount, PartitionedFormKeepsTheLeadingRankPrefix) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  for (std::size_t size : {65u, 300u, 5000u}) {
    std::vector<float> raw(size);
    float total = 0.0f;
    // Rounding to whole numbers up to 50 before normalising creates ties and zero probabilities.
    for (auto& x : raw) total += (x = std::round(dist(gen) * 50.0f));
    for (auto& x : raw) x /= total;
    for (float p : {0.01f, 0.5f, 0.9f, 0.999f}) {
      std::vector<ScoredToken> pairs;
      for (std::size_t i = 0; i < size; ++i) pairs.push_back({i, raw[i]});
      const std::size_t n = nucleus_keep_count(pairs, p);
      auto ranked = pairs;
      std::sort(ranked.begin(), ranked.end(), ranks_before);
      std::vector<std::size_t> got, want;
      for (std::size_t i = 0; i < n; ++i) {
        got.push_back(pairs[i].index);
        want.push_back(ranked[i].index);
      }
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << size << " " << p;
      // n is (close to) the smallest prefix reaching p; the partitioned sums round differently only
      // at the last pair.
      double mass = 0.0;
      // The mass of all but the last kept pair must stay below p, so n is never larger than
      // needed; the 1e-9 slack absorbs summation order.
      for (std::size_t i = 0; i + 1 < n; ++i) mass += ranked[i].value;
      EXPECT_LT(mass, p * (1.0 + 1e-9)) << size << " " << p;
    }
  }
}

TEST(RankOrder, PositiveZeroRanksAboveNegativeZeroAndTiesByIndex) {
  // +0 ranks before -0 even with a higher index; equal values rank by the lower index.
  EXPECT_TRUE(ranks_before({5, 0.0f}, {1, -0.0f}));
  EXPECT_TRUE(ranks_before({1, 0.5f}, {2, 0.5f}));
  EXPECT_FALSE(ranks_before({2, 0.5f}, {1, 0.5f}));
  const auto pairs = sorted_probability_pairs(std::vector<float>{0.1f, 0.4f, 0.1f, 0.4f});
  EXPECT_EQ(pairs, (std::vector<ScoredToken>{{1, 0.4f}, {3, 0.4f}, {0, 0.1f}, {2, 0.1f}}));
}

TEST(TokenLogprobs, CountsMasksAndTies) {
  const std::vector<float> row = {std::log(0.5f), std::log(0.25f), std::log(0.25f), -kInf};
  // With 0 top entries requested, the list still holds the chosen token alone, and its logprob is
  // ln 0.25.
  const auto zero = token_logprobs(row, 1, 0);
  ASSERT_EQ(zero.top_logprobs.size(), 1u);
  EXPECT_EQ(zero.top_logprobs[0].first, 1u);
  EXPECT_NEAR(zero.logprob, std::log(0.25f), 1e-6);

  // A masked token gets -inf and is appended after the top two, where id 1 beats its tie with id 2
  // by index.
  const auto masked = token_logprobs(row, 3, 2);
  EXPECT_EQ(masked.logprob, -kInf);
  ASSERT_EQ(masked.top_logprobs.size(), 3u);
  EXPECT_EQ(masked.top_logprobs[0].first, 0u);
  EXPECT_EQ(masked.top_logprobs[1].first, 1u);  // tie with 2 resolved by index
  EXPECT_EQ(masked.top_logprobs[2].first, 3u);

  // The chosen token 2 is already in the top three, so it is not listed twice.
  const auto listed = token_logprobs(row, 2, 3);
  EXPECT_EQ(listed.top_logprobs.size(), 3u);
  // An id outside the row gets -inf and is still appended last.
  const auto outside = token_logprobs(row, 99, 1);
  EXPECT_EQ(outside.logprob, -kInf);
  EXPECT_EQ(outside.top_logprobs.back().first, 99u);
}

}  // namespace
}  // namespace vantro::engine::decode
