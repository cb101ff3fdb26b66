/*
 * Tests truncate_encodings, truncation_budget and padding of batches on fixture encodings whose
 * ids run 0 to n-1. The truncation tests trace how LongestFirst shares the limit between two
 * sequences, how the one-sided strategies and stride settings fail, and how a limit of 0 moves
 * everything into overflowing. The padding tests check target lengths, the entries a pad adds and
 * how sequence ranges shift. They also check that sequential and parallel padding give equal
 * batches, and that oversized targets fail without changing the batch.
 */
#include <gtest/gtest.h>

#include "test_fixtures.hpp"

#include "lexmint/utils/padding.hpp"
#include "lexmint/utils/truncation.hpp"

namespace lexmint {
namespace {

using fixtures::make;

// Every test here truncates on the right.
TruncationParams params(std::size_t max, TruncationStrategy strategy, std::size_t stride = 0) {
  return TruncationParams{TruncationDirection::Right, max, strategy, stride};
}

TEST(TruncateEncodings, LongestFirstLimits) {
  struct Case {
    std::size_t max, len1, len2, keep1, keep2;
  };
  // Traces: 3 + 20 under 10 keeps 3 and gives the 7 left to the second; 8 + 9 under 10 gives 5 +
  // 5; an odd limit of 11 gives the extra token to the second when the lengths tie, else to the
  // longer.
  const std::vector<Case> cases = {
      {10, 3, 20, 3, 7}, {10, 8, 9, 5, 5}, {11, 8, 8, 5, 6}, {11, 9, 8, 6, 5}, {10, 4, 5, 4, 5}, {4, 30, 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max << ": " << c.len1 << " + " << c.len2);
    auto r = truncate_encodings(make(c.len1), make(c.len2), params(c.max, TruncationStrategy::LongestFirst));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.size(), c.keep1);
    EXPECT_EQ(r->second->size(), c.keep2);
  }
  // The 7 tokens past the limit of 5 form 2 overflowing pieces.
  auto single = truncate_encodings(make(12), std::nullopt, params(5, TruncationStrategy::LongestFirst));
  EXPECT_EQ(single->first.size(), 5u);
  EXPECT_EQ(single->first.overflowing().size(), 2u);
}

TEST(TruncateEncodings, OneSidedStrategiesAndErrors) {
  // Excess 3: a first sequence of 3 is too short, one of 4 keeps one token.
  auto too_short = truncate_encodings(make(3), make(5), params(5, TruncationStrategy::OnlyFirst));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message,
            "Truncation error: Sequence to truncate too short to respect the provided max_length");
  EXPECT_EQ(too_short.error().debug(), "SequenceTooShort");
  // 4 + 5 under 6 is 3 over: the first keeps 1 token and the second is untouched.
  auto keeps_one = truncate_encodings(make(4), make(5), params(6, TruncationStrategy::OnlyFirst));
  ASSERT_TRUE(keeps_one);
  EXPECT_EQ(keeps_one->first.size(), 1u);
  EXPECT_EQ(keeps_one->second->size(), 5u);

  // 2 + 5 under 4 is 3 over, so the second drops from 5 to 2.
  auto second = truncate_encodings(make(2), make(5), params(4, TruncationStrategy::OnlySecond));
  EXPECT_EQ(second->first.size(), 2u);
  EXPECT_EQ(second->second->size(), 2u);

  auto missing = truncate_encodings(make(7), std::nullopt, params(4, TruncationStrategy::OnlySecond));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Truncation error: Second sequence not provided");
  // Within the limit, or a limit of 0, is no error even without the second sequence.
  EXPECT_TRUE(truncate_encodings(make(3), std::nullopt, params(4, TruncationStrategy::OnlySecond)));
  EXPECT_TRUE(truncate_encodings(make(3), std::nullopt, params(0, TruncationStrategy::OnlySecond)));

  // A stride equal to the limit is refused.
  auto stride = truncate_encodings(make(9), std::nullopt, params(4, TruncationStrategy::LongestFirst, 4));
  ASSERT_FALSE(stride);
  EXPECT_EQ(stride.error().debug(), "InvalidStride");
}

TEST(TruncateEncodings, ZeroMovesEverythingIntoOverflowing) {
  Encoding a = make(3), b = make(2, 10);
  // A limit of 0 accepts stride 9: each sequence empties and its whole original becomes one
  // overflowing entry.
  auto r = truncate_encodings(a, b, params(0, TruncationStrategy::LongestFirst, 9));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first.empty());
  EXPECT_TRUE(r->second->empty());
  ASSERT_EQ(r->first.overflowing().size(), 1u);
  EXPECT_EQ(r->first.overflowing()[0], a);
  EXPECT_EQ(r->second->overflowing()[0], b);
}

TEST(TruncationBudget, ChecksSettingsAgainstAddedTokens) {
  // The budget is the limit minus the added special tokens, here 10 - 2 = 8, with the stride kept.
  auto ok = truncation_budget(params(10, TruncationStrategy::LongestFirst, 2), 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->max_length, 8u);
  EXPECT_EQ(ok->stride, 2u);
  // A limit of exactly 2 gives a budget of 0 and no stride check.
  EXPECT_TRUE(truncation_budget(params(2, TruncationStrategy::LongestFirst, 5), 2));  // budget 0 ignores stride

  auto below = truncation_budget(params(1, TruncationStrategy::LongestFirst), 2);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().display(),
            "Truncation error: max_length 1 is below the 2 special tokens the post-processor adds; raise the "
            "truncation max_length");
  // Stride 8 is not below the budget of 8, so it is refused.
  auto stride = truncation_budget(params(10, TruncationStrategy::LongestFirst, 8), 2);
  ASSERT_FALSE(stride);
  EXPECT_EQ(stride.error().debug(), "StrideTooLarge");
  EXPECT_FALSE(truncation_budget(params(10, TruncationStrategy::LongestFirst, 10), 0));
}

// Pads with id 99, type id 7 and token "[PAD]".
PaddingParams padding(PaddingStrategy strategy, std::optional<std::size_t> multiple = std::nullopt,
                      PaddingDirection direction = PaddingDirection::Right) {
  return PaddingParams{strategy, direction, multiple, 99, 7, "[PAD]"};
}

TEST(PadEncodings, TargetLengths) {
  struct Case {
    PaddingStrategy strategy;
    std::optional<std::size_t> multiple;
    std::vector<std::size_t> lengths, expected;
  };
  // BatchLongest pads to the longest length, 7, rounded up to the multiple (4 gives 8); a multiple
  // of 0 rounds nothing; Fixed never shortens (9 stays 9), and Fixed{6} with multiple 4 gives 8.
  const std::vector<Case> cases = {
      {BatchLongest{}, 4, {5, 7}, {8, 8}},
      {BatchLongest{}, 0, {5, 7}, {7, 7}},
      {BatchLongest{}, std::nullopt, {5, 7}, {7, 7}},
      {Fixed{6}, std::nullopt, {9, 2}, {9, 6}},
      {Fixed{6}, 4, {1}, {8}},
  };
  for (bool parallel : {false, true}) {
    for (const auto& c : cases) {
      std::vector<Encoding> batch;
      for (std::size_t n : c.lengths) batch.push_back(make(n));
      ASSERT_TRUE(pad_encodings_with(batch, padding(c.strategy, c.multiple), parallel));
      for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].size(), c.expected[i]);
    }
  }
  std::vector<Encoding> empty;
  // An empty batch is no error.
  EXPECT_TRUE(pad_encodings(empty, padding(Fixed{3})));
}

TEST(PadEncodings, PaddingEntriesAndRanges) {
  Encoding e = make(3);
  e.set_sequence_id(0);
  std::vector<Encoding> right{e};
  // Right padding appends entries with no word, offsets {0, 0}, special mask 1 and attention 0;
  // the range of sequence 0 stays [0, 3).
  ASSERT_TRUE(pad_encodings_with(right, padding(Fixed{5}), false));
  const Encoding& r = right[0];
  EXPECT_EQ(r.ids(), (std::vector<TokenId>{0, 1, 2, 99, 99}));
  EXPECT_EQ(r.type_ids(), (std::vector<std::uint32_t>{0, 0, 0, 7, 7}));
  EXPECT_EQ(r.tokens()[4], "[PAD]");
  EXPECT_EQ(r.words()[4], std::nullopt);
  EXPECT_EQ(r.offsets()[4], (Offsets{0, 0}));
  EXPECT_EQ(r.special_tokens_mask(), (std::vector<std::uint32_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(r.attention_mask(), (std::vector<std::uint32_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(r.sequence_ranges(), (SequenceRanges{{0, {0, 3}}}));

  // {0: [1, 4)} padded on the left by 2 becomes {0: [3, 6)}.
  Encoding inner = make(1);
  // Appending a 3-token sequence 0 after one token puts its range at [1, 4).
  inner.merge_with([] {
    Encoding s = make(3);
    s.set_sequence_id(0);
    return s;
  }(), false);
  ASSERT_EQ(inner.sequence_ranges(), (SequenceRanges{{0, {1, 4}}}));
  std::vector<Encoding> batch{inner, inner};
  // Left padding by 2 shifts every range and puts pad ids before the tokens.
  ASSERT_TRUE(pad_encodings_with(batch, padding(Fixed{6}, std::nullopt, PaddingDirection::Left), false));
  EXPECT_EQ(batch[0].sequence_ranges(), (SequenceRanges{{0, {3, 6}}}));
  EXPECT_EQ(batch[0].ids(), (std::vector<TokenId>{99, 99, 0, 0, 1, 2}));
  EXPECT_EQ(batch[0].attention_mask(), (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 1}));
}

TEST(PadEncodings, OverflowingPartsGetTheSameTargetInBothModes) {
  auto build = [] {
    Encoding e = make(10);
    // The overflowing pieces of e take part in the padding as well.
    EXPECT_TRUE(e.truncate(4, 1, TruncationDirection::Right));
    std::vector<Encoding> batch{e, make(2), make(7)};
    return batch;
  };
  std::vector<Encoding> seq = build(), par = build();
  // The longest length, 7, rounds up to 9 with multiple 3, so the 2-token encoding and each
  // overflowing piece grow to 9.
  ASSERT_TRUE(pad_encodings_with(seq, padding(BatchLongest{}, 3), false));
  ASSERT_TRUE(pad_encodings_with(par, padding(BatchLongest{}, 3), true));
  EXPECT_EQ(seq, par);
  for (const Encoding& o : seq[0].overflowing()) EXPECT_EQ(o.size(), 9u);
  EXPECT_EQ(seq[1].size(), 9u);

  std::vector<Encoding> many;
  // Lengths cycle through 0 to 36, so the batch holds empty encodings and many equal lengths.
  for (std::size_t i = 0; i < 1000; ++i) many.push_back(make(i % 37));
  std::vector<Encoding> many_par = many;
  ASSERT_TRUE(pad_encodings_with(many, padding(BatchLongest{}, std::nullopt, PaddingDirection::Left), false));
  ASSERT_TRUE(pad_encodings_with(many_par, padding(BatchLongest{}, std::nullopt, PaddingDirection::Left), true));
  EXPECT_EQ(many, many_par);
}

TEST(PadEncodings, HugeTargetsAreRefused) {
  // Each target is too large, including Fixed{SIZE_MAX} with a multiple that rounding would
  // overflow; each must fail with the batch left at 3 tokens.
  for (const PaddingParams& p : {padding(Fixed{std::size_t{1} << 40}), padding(BatchLongest{}, std::size_t{1} << 30),
                                 padding(Fixed{SIZE_MAX}, SIZE_MAX - 1)}) {
    std::vector<Encoding> batch{make(3)};
    auto r = pad_encodings(batch, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "PaddingTooLong");
    EXPECT_EQ(batch[0].size(), 3u);
  }
  std::vector<Encoding> batch{make(3)};
  // A target well below MAX_PADDED_LENGTH is accepted.
  EXPECT_TRUE(pad_encodings(batch, padding(Fixed{MAX_PADDED_LENGTH / 1024})));
}

}  // namespace
}  // namespace lexmint
