/*
 * Checks logits processors one row at a time. apply rewrites a row of logits in place, using a
 * SamplingContext that holds the history, the generated ids, the decoded text and how many
 * trailing bytes the last token added. Table rows go through run_cases, which copies each input
 * row and compares the result with same_row. Beyond the penalty, DRY, stop and truncation tables,
 * mirostat is checked for the mu it carries between calls and against a fully sorted reference.
 * XTC is checked for replaying its random decisions from a seed.
 */
#include <gtest/gtest.h>

#include "decode_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vantro/engine/decode/probability.hpp"
#include "vantro/engine/decode/processors.hpp"

namespace vantro::engine::decode {
namespace {

using namespace testing_rows;

// Logits whose softmax is the given probabilities.
std::vector<float> logits_of(std::vector<float> probs) {
  // Softmax of ln p is p divided by the sum of p, so this holds when the probabilities sum to 1. A
  // zero probability becomes -inf so that token stays at zero.
  for (auto& p : probs) p = p > 0.0f ? std::log(p) : -kInf;
  return probs;
}

// Repetition and DRY read history. Frequency, presence, token stop entries and mirostat feedback
// read generated.
struct History {
  std::vector<TokenId> history;
  std::vector<TokenId> generated;
  std::string text;
  // Bytes at the end of `text` the last token added; all of it when unset.
  std::optional<std::size_t> added = std::nullopt;
  SamplingContext context() const { return {history, generated, text, 0, added.value_or(text.size())}; }
};

struct RowCase {
  const char* what;
  std::shared_ptr<LogitsProcessor> processor;
  History seen;
  std::vector<float> row;
  std::vector<float> expected;
};

// The row is copied so the case stays intact. A failed apply ends run_cases before comparing, and
// a mismatch prints both rows.
void run_cases(const std::vector<RowCase>& cases) {
  for (const auto& c : cases) {
    auto row = c.row;
    ASSERT_TRUE(c.processor->apply(row, c.seen.context()).has_value()) << c.what;
    EXPECT_TRUE(same_row(row, c.expected)) << c.what << ": got " << show(row) << " want " << show(c.expected);
  }
}

// Returns the base pointer so processors of different types can share one table; the arguments are
// taken by value and passed on.
template <class P, class... A>
std::shared_ptr<LogitsProcessor> make(A... args) {
  return std::make_shared<P>(args...);
}

// Repetition 2 halves a positive logit (4 to 2) and doubles a non-positive one (-4 to -8; 0 stays
// 0). Window 3 over [5 6 7 8] touches only 6, 7 and 8, window 0 touches nothing, and a window
// larger than the history uses all of it. Frequency subtracts penalty times the count in
// generated: 2 - 0.5 × 3 = 0.5. Presence subtracts once per distinct id: 2 - 1. Ids past the row
// end are skipped.
TEST(PenaltyProcessors, RowTable) {
  const History h5678{{5, 6, 7, 8}, {}, ""};
  const std::vector<float> nine(9, 4.0f);
  std::vector<float> windowed = nine;
  windowed[6] = windowed[7] = windowed[8] = 2.0f;
  run_cases({
      {"repetition 2 divides positives, multiplies others", make<RepetitionPenalty>(std::nullopt, 2.0f),
       {{0, 1, 2, 2, 2, 2, 2}, {}, ""}, {4.0f, -4.0f, 0.0f}, {2.0f, -8.0f, 0.0f}},
      {"repetition window 3 over [5 6 7 8]", make<RepetitionPenalty>(std::optional<std::uint64_t>(3), 2.0f), h5678,
       nine, windowed},
      {"repetition window 0 uses nothing", make<RepetitionPenalty>(std::optional<std::uint64_t>(0), 2.0f), h5678,
       nine, nine},
      {"repetition window beyond history", make<RepetitionPenalty>(std::optional<std::uint64_t>(50), 2.0f),
       {{1}, {}, ""}, {4.0f, 4.0f}, {4.0f, 2.0f}},
      {"repetition of 1 is inert", make<RepetitionPenalty>(std::nullopt, 1.0f), {{0}, {}, ""}, {4.0f}, {4.0f}},
      {"repetition of 0 is inert", make<RepetitionPenalty>(std::nullopt, 0.0f), {{0}, {}, ""}, {4.0f}, {4.0f}},
      {"negative repetition is inert", make<RepetitionPenalty>(std::nullopt, -2.0f), {{0}, {}, ""}, {4.0f}, {4.0f}},
      {"NaN repetition is inert", make<RepetitionPenalty>(std::nullopt, kNaN), {{0}, {}, ""}, {4.0f}, {4.0f}},
      {"infinite repetition is inert", make<RepetitionPenalty>(std::nullopt, kInf), {{0}, {}, ""}, {4.0f}, {4.0f}},
      {"repetition ignores ids beyond the row", make<RepetitionPenalty>(std::nullopt, 2.0f), {{7, 0}, {}, ""},
       {4.0f}, {2.0f}},
      {"frequency 0.5 on a token generated 3 times; prompt ignored", make<FrequencyPenalty>(0.5f),
       {{1, 1, 1, 0, 0, 0}, {0, 0, 0}, ""}, {2.0f, 2.0f}, {0.5f, 2.0f}},
      {"negative frequency raises", make<FrequencyPenalty>(-0.5f), {{}, {0, 0, 0}, ""}, {2.0f}, {3.5f}},
      {"frequency ignores ids beyond the row", make<FrequencyPenalty>(1.0f), {{}, {3, 0}, ""}, {2.0f}, {1.0f}},
      {"presence 1 once per distinct token", make<PresencePenalty>(1.0f), {{}, {1, 1, 1, 0}, ""},
       {2.0f, 2.0f, 2.0f}, {1.0f, 1.0f, 2.0f}},
      {"presence of 0 is inert", make<PresencePenalty>(0.0f), {{}, {0}, ""}, {2.0f}, {2.0f}},
  });
}

// A candidate that would extend a repeat of the history's suffix loses multiplier × base^(L -
// allowed_length), where L is the longest such match. In [1 2 3 1 2] the suffix [1 2] earlier came
// before 3, so L = 2 and token 3 drops by 1 × 2^0 = 1. Multiplier 0 and base below 1 disable the
// penalty, and a breaker id is never penalised. A breaker inside the suffix stops the match before
// it reaches allowed_length.
TEST(DryPenalty, RowTable) {
  auto dry = [](std::vector<TokenId> breakers, std::uint64_t allowed, float mult, float base) {
    return make<Dry>(DrySettings{std::move(breakers), allowed, mult, base});
  };
  const std::vector<float> zeros(6, 0.0f);
  run_cases({
      {"suffix [1 2] repeats before token 3", dry({}, 2, 1.0f, 2.0f), {{1, 2, 3, 1, 2}, {}, ""}, zeros,
       {0, 0, 0, -1, 0, 0}},
      // [1 2 3 1 2 3 1 2]: token 3 follows [1 2] at v=2 (L=2) and [1 2 3 1 2] at v=5 (L=5): 2^3.
      {"longer repeats grow geometrically", dry({}, 2, 1.0f, 2.0f), {{1, 2, 3, 1, 2, 3, 1, 2}, {}, ""}, zeros,
       {0, 0, 0, -8, 0, 0}},
      {"history not longer than allowed_length", dry({}, 5, 1.0f, 2.0f), {{1, 2, 3, 1, 2}, {}, ""}, zeros, zeros},
      {"multiplier 0", dry({}, 2, 0.0f, 2.0f), {{1, 2, 3, 1, 2}, {}, ""}, zeros, zeros},
      {"base below 1", dry({}, 2, 1.0f, 0.5f), {{1, 2, 3, 1, 2}, {}, ""}, zeros, zeros},
      {"a breaker candidate is never penalised", dry({3}, 2, 1.0f, 2.0f), {{1, 2, 3, 1, 2}, {}, ""}, zeros, zeros},
      {"a breaker in the suffix cuts the match", dry({1}, 2, 1.0f, 2.0f), {{1, 2, 3, 1, 2}, {}, ""}, zeros, zeros},
  });
}

// should_stop returns the list index of the first entry that fires, and the empty text entry at
// index 2 fires in no row. "xxEND" matches both "END" and "D" but reports 0, while "AD" reaches
// only "D" at index 3. The token entry {4, 5} must end the generated ids, so a 4 from the prompt
// does not complete it. In "xENDxx", added 3 covers "Dxx" and fires, while added 2 covers only
// "xx", where neither entry ends.
TEST(StopSequencesCheck, MatchTable) {
  // A text entry fires when an occurrence ends within the bytes the last token added.
  const StopSequences stops({StopSequence::text("END"), StopSequence::tokens({4, 5}), StopSequence::text(""),
                             StopSequence::text("D")});
  struct Case {
    const char* what;
    History seen;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"nothing generated", {{}, {}, ""}, std::nullopt},
      {"text equal to the entry", {{}, {1}, "END"}, 0},
      {"two entries match: the earlier wins", {{}, {1}, "xxEND"}, 0},
      {"later entry alone", {{}, {1}, "AD"}, 3},
      {"token entry", {{}, {3, 4, 5}, "q"}, 1},
      {"entry longer than the output", {{}, {5}, "q"}, std::nullopt},
      {"prompt tokens do not count", {{4}, {5}, "q"}, std::nullopt},
      {"ends inside the last token's text", {{}, {1, 2}, "xENDxx", 3}, 0},
      {"ends exactly where the last token's text starts", {{}, {1, 2}, "xENDxx", 2}, std::nullopt},
      {"starts in an earlier token's text", {{}, {1, 2}, "xEND", 1}, 0},
      {"a token that added no bytes", {{}, {1, 2}, "END", 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stops.should_stop(c.seen.context()), c.expected) << c.what;
  EXPECT_TRUE(stops.keeps_logits());
}

TEST(TruncationProcessors, RowTable) {
  const History none;
  const auto p613 = logits_of({0.6f, 0.3f, 0.1f});
  // In the min-p row the threshold is 0.5 × 0.5 = 0.25, so 0.2 goes. In the top-a row the
  // threshold is 0.5 × 0.6² = 0.18, so 0.17 and 0.03 go.
  const auto p532 = logits_of({0.5f, 0.3f, 0.2f});
  run_cases({
      {"top-k 2 keeps ties at the threshold", make<TopK>(2), none, {1, 3, 3, 2}, {-kInf, 3, 3, -kInf}},
      {"top-k 2 turns NaN into -inf", make<TopK>(2), none, {kNaN, 5, 4, 1}, {-kInf, 5, 4, -kInf}},
      {"top-k 0 leaves NaN alone", make<TopK>(0), none, {kNaN, 5, 4, 1}, {kNaN, 5, 4, 1}},
      {"top-k at row length", make<TopK>(4), none, {kNaN, 5, 4, 1}, {kNaN, 5, 4, 1}},
      {"top-p 0.9 on [0.6 0.3 0.1]", make<TopP>(0.9f), none, p613, {p613[0], p613[1], -kInf}},
      {"top-p 0 keeps only the best", make<TopP>(0.0f), none, p613, {p613[0], -kInf, -kInf}},
      {"top-p 1 unchanged", make<TopP>(1.0f), none, p613, p613},
      {"top-p ties keep the lower index", make<TopP>(0.5f), none, {2, 2}, {2, -kInf}},
      {"top-p removes NaN and underflow", make<TopP>(0.99f), none, {0, kNaN, -300, 0}, {0, -kInf, -kInf, 0}},
      {"top-k-top-p with p 1 is top-k", make<TopKTopP>(2, 1.0f), none, {1, 3, 3, 2}, {-kInf, 3, 3, -kInf}},
      {"top-k-top-p with k 0 is top-p", make<TopKTopP>(0, 0.9f), none, p613, {p613[0], p613[1], -kInf}},
      {"top-k-top-p applies both", make<TopKTopP>(3, 0.5f), none, logits_of({0.4f, 0.3f, 0.2f, 0.1f}),
       {std::log(0.4f), std::log(0.3f), -kInf, -kInf}},
      {"top-k-top-p removes survivors whose share underflows", make<TopKTopP>(2, 0.99f), none, {-200, 0, -300},
       {-kInf, 0, -kInf}},
      {"min-p 0.5: threshold 0.25", make<MinP>(0.5f), none, p532, {p532[0], p532[1], -kInf}},
      {"min-p above 1 acts as 1", make<MinP>(3.0f), none, {1, 1, 0}, {1, 1, -kInf}},
      {"top-a 0.5 with pmax 0.6: threshold 0.18", make<TopA>(0.5f), none, logits_of({0.6f, 0.2f, 0.17f, 0.03f}),
       {std::log(0.6f), std::log(0.2f), -kInf, -kInf}},
      {"typical-p 1 unchanged", make<TypicalP>(1.0f), none, p613, p613},
      {"typical-p with one finite logit", make<TypicalP>(0.2f), none, {1, -kInf, -kInf}, {1, -kInf, -kInf}},
  });
}

TEST(TruncationProcessors, TypicalPKeepsTokensNearestTheEntropy) {
  const auto row = logits_of({0.7f, 0.2f, 0.1f});
  // H = 0.8018; -ln p: 0.357, 1.609, 2.303 -> d: 0.445, 0.808, 1.501. Order: 0, 1, 2.
  auto got = row;
  // Tokens are taken in order of smallest d until their probabilities reach p. 0.7 falls short of
  // 0.8, adding 0.2 makes 0.9, so token 2 goes.
  ASSERT_TRUE(TypicalP(0.8f).apply(got, {}).has_value());
  EXPECT_TRUE(same_row(got, {row[0], row[1], -kInf})) << show(got);
}

TEST(TruncationProcessors, AllMaskedOrAllNaNRowsAreLeftAlone) {
  std::vector<std::shared_ptr<LogitsProcessor>> processors = {
      make<TopK>(1), make<TopP>(0.5f), make<TopKTopP>(1, 0.5f), make<MinP>(0.5f), make<TopA>(0.5f),
      make<TypicalP>(0.5f), make<Temperature>(0.5f)};
  // Every processor must succeed and leave such rows untouched. For temperature this holds because
  // dividing -inf or NaN by 0.5 leaves them as they are.
  for (const auto& p : processors) {
    for (const auto& row : {std::vector<float>{-kInf, -kInf, -kInf}, std::vector<float>{kNaN, kNaN, kNaN}}) {
      auto got = row;
      ASSERT_TRUE(p->apply(got, {}).has_value());
      // top-k keeps the k-th largest of an all -inf row; a NaN row has no threshold.
      EXPECT_TRUE(same_row(got, row)) << p->name() << " " << show(row);
    }
  }
}

// Dividing by 0.5 doubles each logit (1 to 2, -2 to -4). Temperatures 1, 0 and infinity leave the
// row as it is, where dividing by 0 would give infinities and dividing by infinity zeros.
TEST(TemperatureProcessor, DividesOnlyForUsefulTemperatures) {
  run_cases({
      {"0.5 doubles", make<Temperature>(0.5f), {}, {1, -2}, {2, -4}},
      {"1 is inert", make<Temperature>(1.0f), {}, {1, -2}, {1, -2}},
      {"0 is inert", make<Temperature>(0.0f), {}, {1, -2}, {1, -2}},
      {"infinite is inert", make<Temperature>(kInf), {}, {1, -2}, {1, -2}},
  });
}

// --- mirostat ----------------------------------------------------------------------------------

TEST(MirostatProcessor, InertParametersKeepNoState) {
  // A non-positive or NaN tau, or an eta of 0 or infinity, leaves the row exactly as it was.
  for (auto [tau, eta] : {std::pair{0.0f, 0.1f}, {-1.0f, 0.1f}, {kNaN, 0.1f}, {3.0f, 0.0f}, {3.0f, kInf}}) {
    Mirostat m(tau, eta, MirostatVersion::V2);
    auto row = logits_of({0.5f, 0.3f, 0.2f});
    const auto before = row;
    ASSERT_TRUE(m.apply(row, {}).has_value());
    EXPECT_TRUE(same_row(row, before));
  }
}

TEST(MirostatProcessor, VersionTwoKeepsTokensWithinTheSurpriseBound) {
  // tau 5 -> mu 10 bits: keep p >= 2^-10 (about 0.000977), always at least the best token.
  Mirostat m(5.0f, 0.1f, MirostatVersion::V2);
  auto row = logits_of({0.5f, 0.4985f, 0.001f, 0.0005f});
  const auto before = row;
  // 0.001 is just above 2^-10 and stays, while 0.0005 falls below and goes. mu() then reports the
  // starting 2 × tau.
  ASSERT_TRUE(m.apply(row, {}).has_value());
  EXPECT_TRUE(same_row(row, {before[0], before[1], before[2], -kInf})) << show(row);
  EXPECT_EQ(m.mu(), 10.0f);

  // With tau 0.01, mu is 0.02 bits, while every token of the flat row has a surprise of 2 bits.
  // Only the one guaranteed token survives, and among the ties it is index 0.
  Mirostat tight(0.01f, 0.1f, MirostatVersion::V2);
  auto flat = logits_of({0.25f, 0.25f, 0.25f, 0.25f});
  ASSERT_TRUE(tight.apply(flat, {}).has_value());
  EXPECT_EQ(std::count_if(flat.begin(), flat.end(), [](float x) { return x != -kInf; }), 1);
  EXPECT_NE(flat[0], -kInf);
}

// The processor tracks how many generated ids it has seen. mu starts at 2 × tau = 6 and moves by
// eta × (tau - surprise) only when a newer id appears. It returns to 2 × tau when the generated
// list gets shorter.
TEST(MirostatProcessor, FeedbackFromTheGeneratedTokenAndResetOnRewind) {
  Mirostat m(3.0f, 0.1f, MirostatVersion::V2);
  const auto base = logits_of({0.5f, 0.25f, 0.25f});
  History h;
  auto row = base;
  ASSERT_TRUE(m.apply(row, h.context()).has_value());
  EXPECT_EQ(m.mu(), 6.0f);
  // Token 1 (p 0.25, surprise 2 bits) was generated: mu grows by 0.1 * (3 - 2).
  h.generated = {1};
  row = base;
  ASSERT_TRUE(m.apply(row, h.context()).has_value());
  EXPECT_FLOAT_EQ(m.mu(), 6.1f);
  // A call without a newer token leaves mu.
  row = base;
  ASSERT_TRUE(m.apply(row, h.context()).has_value());
  EXPECT_FLOAT_EQ(m.mu(), 6.1f);
  // A shorter history (a rewind) resets mu to 2 * tau.
  h.generated = {};
  row = base;
  ASSERT_TRUE(m.apply(row, h.context()).has_value());
  EXPECT_EQ(m.mu(), 6.0f);
}

// With a single positive probability, mirostat_by_full_sort's n < 2 branch keeps exactly that
// token, and the processor must agree.
TEST(MirostatProcessor, VersionOneKeepsTheOnlyPositiveToken) {
  Mirostat m(3.0f, 0.1f, MirostatVersion::V1);
  std::vector<float> row = {-kInf, 2.0f, -kInf};
  ASSERT_TRUE(m.apply(row, {}).has_value());
  EXPECT_TRUE(same_row(row, {-kInf, 2.0f, -kInf}));
}

TEST(MirostatProcessor, VersionOneTruncatesAZipfRowAndKeepsTheRankPrefix) {
  // p_i proportional to 1/(i+1)^1.5 over 500 tokens, shuffled ids.
  std::vector<float> probs(500);
  float total = 0.0f;
  // 7 and 500 share no factor, so i × 7 mod 500 visits every index once and the Zipf weights land
  // on shuffled ids.
  for (std::size_t i = 0; i < probs.size(); ++i) total += (probs[(i * 7) % 500] = std::pow(float(i + 1), -1.5f));
  for (auto& p : probs) p /= total;
  for (float tau : {1.0f, 3.0f, 6.0f}) {
    Mirostat m(tau, 0.1f, MirostatVersion::V1);
    auto row = logits_of(probs);
    ASSERT_TRUE(m.apply(row, {}).has_value());
    std::size_t kept = 0;
    float smallest_kept = 1.0f, largest_removed = 0.0f;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i] != -kInf) {
        ++kept;
        smallest_kept = std::min(smallest_kept, probs[i]);
      } else {
        largest_removed = std::max(largest_removed, probs[i]);
      }
    }
    // The kept set must be a non-empty strict subset whose smallest probability beats the largest
    // removed one, that is, a prefix of the ranking.
    EXPECT_GE(kept, 1u);
    EXPECT_LT(kept, 500u) << tau;
    EXPECT_GT(smallest_kept, largest_removed) << tau;
  }
}

// The truncation of one mirostat step written directly over the fully sorted pairs.
std::vector<float> mirostat_by_full_sort(std::vector<float> row, float mu, MirostatVersion version) {
  // The pairs are walked from the front, so they are treated as ordered by falling probability.
  // first_surprising returns the rank of the first pair whose probability is not positive or whose
  // surprise -log2 p exceeds mu, but never less than 1. Version 2 keeps that many.
  const auto probs = *softmax_probabilities(row);
  const auto pairs = sorted_probability_pairs(probs);
  auto first_surprising = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!(pairs[i].value > 0.0f) || -std::log2(pairs[i].value) > mu) return std::max<std::size_t>(i, 1);
    }
    return count;
  };
  std::size_t keep = first_surprising(pairs.size());
  if (version == MirostatVersion::V1) {
    // Version 1 counts the n positive probabilities; with fewer than 2 it keeps exactly n.
    std::size_t n = 0;
    while (n < pairs.size() && pairs[n].value > 0.0f) ++n;
    if (n < 2) {
      keep = n;
    } else {
      // The Zipf exponent s is a least-squares slope through the origin over at most the first 100
      // pairs. It fits b = ln(p_i / p_{i+1}) against t = ln((i+2)/(i+1)), giving s = Σtb / Σtt.
      const std::size_t m = std::min<std::size_t>(n, 100);
      float tb = 0.0f, tt = 0.0f;
      for (std::size_t i = 0; i + 1 < m; ++i) {
        const float t = std::log(float(i + 2) / float(i + 1));
        const float b = std::log(pairs[i].value / pairs[i + 1].value);
        tb += t * b;
        tt += t * t;
      }
      const float s = tb / tt, e = s - 1.0f;
      const float k = std::pow((e * std::pow(2.0f, mu)) / (1.0f - std::pow(float(n), -e)), 1.0f / s);
      // The negated tests also send a NaN s or k to the surprise cut, limited to the n positive
      // pairs. Otherwise k is rounded and clamped to [1, n].
      if (!(e > 0.0f) || !(s > 1.0f) || !std::isfinite(k)) {
        keep = first_surprising(n);
      } else {
        keep = static_cast<std::size_t>(std::clamp(std::round(k), 1.0f, float(n)));
      }
    }
  }
  // Every pair from rank keep onward is set to -inf at its original index.
  for (std::size_t i = keep; i < pairs.size(); ++i) row[pairs[i].index] = -kInf;
  return row;
}

// The rows have 50 to 463 entries, rounded to halves so ties are common. Some get a -inf entry and
// some a Zipf shape. A fresh Mirostat per row starts at mu = 2 × tau, which is the value the
// reference receives.
TEST(MirostatProcessor, SelectionWithoutFullSortMatchesTheSortedForm) {
  std::mt19937 gen(4);
  std::normal_distribution<float> dist(0.0f, 2.5f);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<float> row(50 + trial * 7);
    for (auto& x : row) x = std::round(dist(gen) * 2.0f) / 2.0f;  // ties
    if (trial % 3 == 0) row[trial] = -kInf;
    if (trial % 4 == 1) {  // Zipf-shaped: the estimated exponent is above 1
      for (std::size_t i = 0; i < row.size(); ++i) row[(i * 13) % row.size()] = -1.3f * std::log(float(i + 1));
    }
    for (auto version : {MirostatVersion::V1, MirostatVersion::V2}) {
      const float tau = 0.5f + 0.25f * float(trial % 12);
      Mirostat m(tau, 0.1f, version);
      auto got = row;
      ASSERT_TRUE(m.apply(got, {}).has_value());
      EXPECT_TRUE(same_row(got, mirostat_by_full_sort(row, 2.0f * tau, version)))
          << "trial " << trial << (version == MirostatVersion::V1 ? " v1" : " v2");
    }
  }
}

// --- XTC ---------------------------------------------------------------------------------------

TEST(XtcProcessor, RemovesTopChoicesExceptTheLeastProbable) {
  // Probability 1 makes XTC act on every call. With threshold 0.1 the top choices are 0.5, 0.3 and
  // 0.15, and all but the least probable of them are removed. 0.05 is below the threshold and
  // stays.
  Xtc xtc(1.0f, 0.1f, seed_rng_from_u64(1));
  const auto row = logits_of({0.5f, 0.3f, 0.15f, 0.05f});
  auto got = row;
  ASSERT_TRUE(xtc.apply(got, {}).has_value());
  EXPECT_TRUE(same_row(got, {-kInf, -kInf, row[2], row[3]})) << show(got);

  // One token above the threshold: nothing removed; a token equal to the threshold is no top choice.
  Xtc single(1.0f, 0.5f, seed_rng_from_u64(1));
  auto two = logits_of({0.5f, 0.5f});
  const auto unchanged = two;
  ASSERT_TRUE(single.apply(two, {}).has_value());
  EXPECT_TRUE(same_row(two, unchanged));
}

// With probability 0.5 over 100 calls, the number of calls that removed token 0 must land between
// 25 and 75. The same seed must repeat the sequence, and a different seed must change it.
TEST(XtcProcessor, ReplaysTheSameDecisionsWithTheSameSeed) {
  const auto row = logits_of({0.5f, 0.3f, 0.15f, 0.05f});
  auto decisions = [&](std::uint64_t seed) {
    Xtc xtc(0.5f, 0.1f, seed_rng_from_u64(seed));
    std::vector<bool> acted;
    for (int i = 0; i < 100; ++i) {
      auto got = row;
      EXPECT_TRUE(xtc.apply(got, {}).has_value());
      acted.push_back(got[0] == -kInf);
    }
    return acted;
  };
  const auto a = decisions(42);
  EXPECT_EQ(a, decisions(42));
  EXPECT_NE(a, decisions(43));
  const auto count = std::count(a.begin(), a.end(), true);
  EXPECT_GT(count, 25);
  EXPECT_LT(count, 75);

  // The decision of step i is variate i of a generator with the same seed.
  SamplingRng rng = seed_rng_from_u64(42);
  // Each call draws one variate and acts when it is below the probability, so the decisions line
  // up with a fresh generator seeded with 42.
  for (bool acted : a) EXPECT_EQ(acted, rng.next_variate() < 0.5f);
}

}  // namespace
}  // namespace vantro::engine::decode
