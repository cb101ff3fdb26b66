/*
 * Checks that first_max returns the same index as a plain scalar loop for every instruction set
 * this machine reports as available. Each row starts as deterministic noise and is then shaped by
 * a named pattern that plants maxima, ties, NaNs, infinities or signed zeros in the body or the
 * tail. Every pattern runs at lengths just below, at and above multiples of 8, 16, 32 and 64, and
 * at two large sizes. A second test checks fixed rows with known answers and that best_isa names
 * an available set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "greedy_max.hpp"

namespace vantro::ort::greedy {
namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The plain form: first non-NaN value not exceeded by any later one; n when all are NaN.
std::size_t reference(const std::vector<float>& v) {
  // v.size() marks "nothing chosen yet" and is also the answer when every value is NaN. Because
  // the comparison is a strict >, an equal later value never replaces the earlier one, so the
  // first of any tie wins. For example {1, 5, 7, 7} gives 2.
  std::size_t index = v.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    if (index == v.size() || v[i] > v[index]) index = i;
  }
  return index;
}

std::vector<float> noise(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t x = 12345;
  for (auto& f : v) {
    // Linear congruential step from a fixed seed, so every run and every ISA sees identical rows.
    x = x * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 lie in [0, 1), so after subtracting 0.5 every value is in
    // [-0.5, 0.5). The planted 2.0 and 3.0 therefore always beat the noise.
    f = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
  }
  return v;
}

struct Pattern {
  std::string name;
  std::function<void(std::vector<float>&)> apply;
};

// Every width gives the plain form's index on rows whose lengths straddle each vector width and
// unroll, with the maximum, its ties, NaNs and infinities in the body and in the tail.
TEST(GreedyMax, EveryWidthPicksThePlainFormsIndex) {
  const std::vector<Pattern> patterns{
      {"noise", [](auto&) {}},
      {"max at the end", [](auto& v) { v.back() = 2.0f; }},
      {"max first", [](auto& v) { v.front() = 2.0f; }},
      {"tie in body and tail, first wins",
       [](auto& v) {
         // At n = 1 both indices are 0, so this becomes a single planted maximum.
         v[v.size() / 3] = 2.0f;
         v.back() = 2.0f;
       }},
      {"tie in adjacent lanes",
       [](auto& v) {
         // The guard stops size() - 2 from wrapping around when n is 1.
         if (v.size() > 1) v[v.size() - 2] = 2.0f;
         v.back() = 2.0f;
       }},
      {"NaN everywhere but a few",
       [](auto& v) {
         for (std::size_t i = 0; i < v.size(); i += 2) v[i] = kNan;
       }},
      {"NaN before and after the max",
       [](auto& v) {
         v[v.size() / 2] = 3.0f;
         v.front() = kNan;
         v.back() = kNan;
       }},
      {"all NaN", [](auto& v) { v.assign(v.size(), kNan); }},
      {"all -inf behind NaNs",
       [](auto& v) {
         v.assign(v.size(), -kInf);
         // At most the first 20 slots become NaN. When n ≤ 20 the row is all NaN and the expected
         // index is n.
         for (std::size_t i = 0; i < v.size() && i < 20; ++i) v[i] = kNan;
       }},
      {"+inf in the tail, -inf elsewhere",
       [](auto& v) {
         v.assign(v.size(), -kInf);
         v.back() = kInf;
       }},
      {"-0 before +0 as the maximum",
       [](auto& v) {
         v.assign(v.size(), -1.0f);
         // -0.0 and +0.0 compare equal, so the earlier -0.0 must win. The next pattern checks the
         // mirror case.
         v[v.size() / 2] = -0.0f;
         v.back() = 0.0f;
       }},
      {"+0 before -0 as the maximum",
       [](auto& v) {
         v.assign(v.size(), -1.0f);
         v[v.size() / 2] = 0.0f;
         v.back() = -0.0f;
       }},
  };
  for (const std::size_t n : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 79u, 127u, 129u, 32000u,
                              32007u}) {
    for (const auto& p : patterns) {
      auto v = noise(n);
      p.apply(v);
      const auto want = reference(v);
      for (const auto isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
        // Sets the CPU lacks are skipped, not failed, so the reference is only compared with paths
        // that can run.
        if (!isa_available(isa)) continue;
        SCOPED_TRACE(testing::Message() << p.name << ", n=" << n << ", isa=" << static_cast<int>(isa));
        EXPECT_EQ(first_max(v.data(), n, isa), want);
      }
    }
  }
}

TEST(GreedyMax, KnownRows) {
  struct Row {
    std::vector<float> values;
    std::size_t expected;
  };
  std::vector<Row> rows{
      {{1, 5, 7, 7}, 2},
      {{kNan, kNan}, 2},
      {{kNan, -kInf, -kInf}, 1},
      {{-1, -0.0f, 0.0f}, 1},
  };
  // 37 elements leave a remainder past 32, so the only larger value sits in the tail.
  std::vector<float> tail(37, 1.0f);
  tail[36] = 1.5f;
  rows.push_back({tail, 36});
  for (const auto& row : rows) {
    for (const auto isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
      if (!isa_available(isa)) continue;
      EXPECT_EQ(first_max(row.values.data(), row.values.size(), isa), row.expected);
    }
  }
  // Whatever best_isa picks must itself pass isa_available.
  EXPECT_TRUE(isa_available(best_isa()));
}

}  // namespace
}  // namespace vantro::ort::greedy
