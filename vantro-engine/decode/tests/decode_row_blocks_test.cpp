/*
 * Runs the block-scanning kernels, the element-wise divide, the top-k mask and the variate-0 draw
 * over a fixed set of awkward rows, once with each kernel set. Each result is compared with a
 * plain scalar loop written in the test. The fixture selects the kernel set before each test and
 * restores Best afterwards, so later tests see the default. Comparisons are by bits where NaN or
 * the sign of zero could hide a difference.
 */
#include <gtest/gtest.h>

#include "decode_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "decode/row_blocks.hpp"
#include "vantro/engine/decode/probability.hpp"
#include "vantro/engine/decode/processors.hpp"

namespace vantro::engine::decode {
namespace {

using namespace testing_rows;

// Rows with NaN, infinities, ties and long masked stretches, of lengths around the block size.
std::vector<std::vector<float>> awkward_rows() {
  // The fixed seed keeps the rows reproducible: 12 lengths times 4 variants give 48 rows.
  std::mt19937 gen(21);
  std::vector<std::vector<float>> rows;
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 100u, 1000u}) {
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<float> row(n);
      for (auto& x : row) {
        const auto r = gen() % 20;
        // About one value in 20 is NaN and one is -inf; variants 2 and 3 also turn r from 2 to 11
        // into -inf, masking about half the row; the rest are integers -4 to 4, which produce
        // ties.
        x = r == 0 ? kNaN : r == 1 ? -kInf : r < 12 && variant > 1 ? -kInf : static_cast<float>(gen() % 9) - 4.0f;
      }
      rows.push_back(row);
    }
  }
  return rows;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Compares bits, so NaN payloads and signed zeros count; the empty check keeps memcmp away from
  // a possibly null data pointer.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

class RowKernels : public ::testing::TestWithParam<blocks::KernelSet> {
 protected:
  void SetUp() override { blocks::select_kernels(GetParam()); }
  void TearDown() override { blocks::select_kernels(blocks::KernelSet::Best); }
};

TEST_P(RowKernels, ScansStopAtTheFirstInterestingBlock) {
  for (const auto& row : awkward_rows()) {
    for (float x : {-kInf, -1.0f, 0.0f, 3.0f}) {
      // Reference: first whole block holding a lane of interest.
      auto first = [&](auto interesting) {
        // With no match this returns the start of the partial tail, the size rounded down to a
        // multiple of kLanes; for 17 values and 8 lanes that is 16.
        std::size_t i = 0;
        for (; i + blocks::kLanes <= row.size(); i += blocks::kLanes) {
          for (std::size_t j = i; j < i + blocks::kLanes; ++j) {
            if (interesting(row[j])) return i;
          }
        }
        return i;
      };
      // NaN never compares greater, so a NaN lane never counts for this scan.
      EXPECT_EQ(blocks::next_block_above(row.data(), 0, row.size(), x), first([&](float v) { return v > x; }));
      EXPECT_EQ(blocks::next_block_ordered_other_than(row.data(), 0, row.size(), x),
                first([&](float v) { return !std::isnan(v) && v != x; }));
      auto filled = row;
      // Every value before the returned block is overwritten with 9.0, and the rest must stay
      // bit-identical.
      const std::size_t at = blocks::next_block_at_least_filling(filled.data(), 0, filled.size(), x, 9.0f);
      EXPECT_EQ(at, first([&](float v) { return v >= x; }));
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i < at) {
          EXPECT_EQ(filled[i], 9.0f);
        } else {
          EXPECT_TRUE(std::memcmp(&filled[i], &row[i], sizeof(float)) == 0);
        }
      }
    }
  }
}

TEST_P(RowKernels, ProcessorsAndDrawMatchScalarReferences) {
  for (const auto& row : awkward_rows()) {
    auto divided = row;
    blocks::divide_all(divided.data(), divided.size(), 0.7f);
    auto scalar = row;
    for (auto& x : scalar) x = x / 0.7f;
    EXPECT_TRUE(same_bits(divided, scalar));

    for (std::uint64_t k : {1u, 3u, 8u, 40u}) {
      std::vector<float> sorted;
      for (float x : row) {
        if (!std::isnan(x)) sorted.push_back(x);
      }
      std::sort(sorted.rbegin(), sorted.rend());
      // The threshold is the k-th largest non-NaN value with ties counted, or the smallest non-NaN
      // value when NaNs leave fewer than k; there is none when k covers the whole row or every
      // value is NaN.
      const auto t = top_k_threshold(row, k);
      if (k == 0 || k >= row.size() || sorted.empty()) {
        EXPECT_FALSE(t);
        continue;
      }
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, sorted[std::min<std::size_t>(k, sorted.size()) - 1]);
      auto masked = row;
      ASSERT_TRUE(TopK(k).apply(masked, {}).has_value());
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Ties with the threshold survive, so more than k values may stay: [3, 1, 3, NaN] with k =
        // 1 keeps both 3s.
        const float want = (std::isnan(row[i]) || row[i] < *t) ? -kInf : row[i];
        EXPECT_TRUE(std::memcmp(&masked[i], &want, sizeof(float)) == 0) << i;
      }
    }

    // The draw with variate 0 lands on the first candidate with a non-zero share.
    std::size_t first_candidate = row.size();
    float m = -kInf;
    bool plus_inf = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (std::isnan(row[i]) || row[i] == -kInf) continue;
      if (first_candidate == row.size()) first_candidate = i;
      m = std::max(m, row[i]);
      plus_inf |= row[i] == kInf;
    }
    // Skipped when +inf is present, since exp(inf - inf) gives no share to check.
    if (first_candidate < row.size() && !plus_inf) {
      std::size_t expected = first_candidate;
      while (std::isnan(row[expected]) || row[expected] == -kInf || std::exp(row[expected] - m) == 0.0f) ++expected;
      EXPECT_EQ(sample_with_variate(row, 0.0f), expected);
    }
  }
}

// Both kernel sets must match the same scalar references.
INSTANTIATE_TEST_SUITE_P(BothForms, RowKernels, ::testing::Values(blocks::KernelSet::Best, blocks::KernelSet::Baseline));

}  // namespace
}  // namespace vantro::engine::decode
