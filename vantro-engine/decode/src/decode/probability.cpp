/*
 * Computes what the decoder needs from one row of float logits: a greedy or variate-driven token
 * choice, softmax probabilities, truncation cutoffs and log-probabilities for reporting. Most
 * functions skip NaN entries and treat -inf as impossible. When nothing is usable, the pickers
 * return token 0 and the optional results return nullopt. Most rankings go through ranks_before,
 * which puts the larger value first and then the smaller index, so equal scores order the same way
 * everywhere. Long scans skip whole eight-float blocks through the row_blocks kernels and finish
 * the tail one float at a time.
 */
#include "vantro/engine/decode/probability.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "row_blocks.hpp"

namespace vantro::engine::decode {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::size_t kHeapLimit = 256;
constexpr std::size_t kSortLimit = 64;

bool is_candidate(float x) { return !std::isnan(x) && x != kNegInf; }

}  // namespace

float nan_ignoring_max(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

// Higher key first, then lower index, which gives a strict order even among equal values.
bool ranks_before(const ScoredToken& a, const ScoredToken& b) {
  const auto ka = total_order_key(a.value);
  const auto kb = total_order_key(b.value);
  if (ka != kb) return ka > kb;
  return a.index < b.index;
}

// Returns the first index holding the largest non-NaN value, or 0 when nothing exceeds -inf.
// Example: [1, NaN, 3, 3] gives 2.
TokenId argmax_token(std::span<const float> row) {
  float best = kNegInf;
  for (float x : row) best = nan_ignoring_max(best, x);
  if (best == kNegInf) return 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == best) return static_cast<TokenId>(i);
  }
  return 0;
}

// Returns the first candidate, in index order, whose cumulative softmax probability exceeds u
// clamped to [0, 1]. Example: probabilities 0.2, 0.5, 0.3 with u = 0.6 give running sums 0.2 and
// 0.7, so the second candidate is picked.
TokenId sample_with_variate(std::span<const float> row, float u) {
  if (row.empty()) return 0;
  std::vector<ScoredToken> candidates;
  candidates.reserve(64);
  float m = kNegInf;
  const std::size_t n = row.size();
  std::size_t i = 0;
  auto take = [&](std::size_t j) {
    if (!is_candidate(row[j])) return;
    candidates.push_back({j, row[j]});
    m = nan_ignoring_max(m, row[j]);
  };
  // Blocks holding nothing but NaN and -inf have no candidate.
  while ((i = blocks::next_block_ordered_other_than(row.data(), i, n, kNegInf)) + blocks::kLanes <= n) {
    for (const std::size_t end = i + blocks::kLanes; i < end; ++i) take(i);
  }
  for (; i < n; ++i) take(i);
  // With no candidate, m stays at -inf; a +inf candidate would make exp(x - m) NaN. Both cases
  // fall back to the greedy pick.
  if (!std::isfinite(m)) return argmax_token(row);
  float total = 0.0f;
  for (const auto& c : candidates) total += std::exp(c.value - m);
  if (!std::isfinite(total) || !(total > 0.0f)) return argmax_token(row);
  float bound = u;
  if (bound < 0.0f) bound = 0.0f;
  if (bound > 1.0f) bound = 1.0f;
  float running = 0.0f;
  for (const auto& c : candidates) {
    running += std::exp(c.value - m) / total;
    if (running > bound) return static_cast<TokenId>(c.index);
  }
  // Rounding (or a NaN variate) carried the walk past every candidate: stay on a candidate.
  return static_cast<TokenId>(candidates.back().index);
}

// Returns nullopt when the max is not finite, that is, for an empty row, a row of only NaN and
// -inf, or a row with any +inf. NaN entries get probability 0.
std::optional<std::vector<float>> softmax_probabilities(std::span<const float> row) {
  float m = kNegInf;
  for (float x : row) m = nan_ignoring_max(m, x);
  if (!std::isfinite(m)) return std::nullopt;
  std::vector<float> probs(row.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const float e = std::isnan(row[i]) ? 0.0f : std::exp(row[i] - m);
    probs[i] = e;
    sum += e;
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return std::nullopt;
  for (float& p : probs) p = p / sum;
  return probs;
}

// Returns the k-th largest non-NaN value, or the smallest one when fewer than k exist. It returns
// nullopt for k = 0, for k not below the row size, or for an all-NaN row. Example: [3, 1, 4, 1, 5]
// with k = 2: the fill leaves root 1, then 4 lifts the root to 3, and 5 lifts it to 4.
std::optional<float> top_k_threshold(std::span<const float> row, std::uint64_t k) {
  if (k == 0 || k >= row.size()) return std::nullopt;
  if (k <= kHeapLimit) {
    // Min-heap of the k largest non-NaN values seen so far; its root is the k-th largest.
    std::vector<float> heap;
    heap.reserve(k);
    const auto greater = std::greater<float>();
    const std::size_t n = row.size();
    std::size_t i = 0;
    for (; i < n && heap.size() < k; ++i) {
      if (std::isnan(row[i])) continue;
      heap.push_back(row[i]);
      std::push_heap(heap.begin(), heap.end(), greater);
    }
    // A value above the root replaces it and sinks to its place (false for NaN).
    auto offer = [&](float x) {
      if (!(x > heap[0])) return;
      const std::size_t size = heap.size();
      std::size_t hole = 0;
      for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= size) break;
        if (child + 1 < size && heap[child + 1] < heap[child]) ++child;
        if (!(heap[child] < x)) break;
        heap[hole] = heap[child];
        hole = child;
      }
      heap[hole] = x;
    };
    // A heap that is not full already holds every non-NaN value, so there is nothing left to
    // offer.
    if (heap.size() == k) {
      // Blocks with nothing above the current root leave the heap as it is.
      while ((i = blocks::next_block_above(row.data(), i, n, heap[0])) + blocks::kLanes <= n) {
        for (const std::size_t end = i + blocks::kLanes; i < end; ++i) offer(row[i]);
      }
      for (; i < n; ++i) offer(row[i]);
    }
    if (heap.empty()) return std::nullopt;
    return heap.front();
  }
  std::vector<float> values;
  values.reserve(row.size());
  for (float x : row) {
    if (!std::isnan(x)) values.push_back(x);
  }
  if (values.empty()) return std::nullopt;
  // Clamping matches the heap path when fewer than k non-NaN values exist.
  const std::size_t pos = std::min<std::size_t>(values.size() - 1, k - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(pos), values.end(),
                   std::greater<float>());
  return values[pos];
}

std::vector<ScoredToken> sorted_probability_pairs(std::span<const float> probabilities) {
  std::vector<ScoredToken> pairs(probabilities.size());
  for (std::size_t i = 0; i < probabilities.size(); ++i) pairs[i] = {i, probabilities[i]};
  std::sort(pairs.begin(), pairs.end(), ranks_before);
  return pairs;
}

// Returns the smallest n whose top-ranked pairs sum to at least p, and reorders pairs so that
// exactly those n occupy the front, as mask_from needs. A p of 0 or less keeps only the top pair;
// a total that never reaches p keeps all. Example: 0.5, 0.3, 0.2 with p = 0.7 returns 2.
std::size_t nucleus_keep_count(std::span<ScoredToken> pairs, float p) {
  if (pairs.empty()) return 0;
  if (p <= 0.0f) {
    auto first = std::min_element(pairs.begin(), pairs.end(), ranks_before);
    std::iter_swap(pairs.begin(), first);
    return 1;
  }
  double target = p;
  std::size_t kept = 0;
  std::span<ScoredToken> rest = pairs;
  // Quickselect on probability mass: nth_element puts the better-ranked half first, unsorted. If
  // that half reaches the target, the cut lies inside it. Otherwise the whole half is kept and the
  // search moves to the lower half with the target reduced by the half's mass.
  while (rest.size() > kSortLimit) {
    const std::size_t half = rest.size() / 2;
    std::nth_element(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(half), rest.end(), ranks_before);
    double head = 0.0;
    for (std::size_t i = 0; i < half; ++i) head += static_cast<double>(rest[i].value);
    if (target <= head) {
      rest = rest.first(half);
    } else {
      kept += half;
      target -= head;
      rest = rest.subspan(half);
    }
  }
  std::sort(rest.begin(), rest.end(), ranks_before);
  double sum = 0.0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    sum += static_cast<double>(rest[i].value);
    if (sum >= target) return kept + i + 1;
  }
  return kept + rest.size();
}

// log Z uses only finite logits, taken relative to their max. Non-finite entries are never listed,
// and the token gets -inf when it is out of range or non-finite. An unlisted token is appended, so
// the list can hold count + 1 entries; count = 0 gives just the token.
TokenLogprob token_logprobs(std::span<const float> row, TokenId token, std::uint64_t count) {
  float m = kNegInf;
  for (float x : row) {
    if (std::isfinite(x)) m = std::max(m, x);
  }
  float log_z = kNegInf;
  if (!row.empty()) {
    float s = -0.0f;
    for (float x : row) {
      if (std::isfinite(x)) s += std::exp(x - m);
    }
    log_z = m + std::log(s);
  }
  TokenLogprob record;
  record.token = token;
  record.logprob = (token < row.size() && std::isfinite(row[token])) ? row[token] - log_z : kNegInf;

  std::vector<ScoredToken> pairs;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (std::isfinite(row[i])) pairs.push_back({i, row[i] - log_z});
  }
  // Descending by log-probability, equal values in ascending index order.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(count, pairs.size()));
  std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(keep), pairs.end(), ranks_before);
  pairs.resize(keep);
  const bool listed = std::any_of(pairs.begin(), pairs.end(), [&](const ScoredToken& s) { return s.index == token; });
  // The appended value is never above a listed one, and the stable sort leaves ties in place, so
  // the token ends up last.
  if (!listed) {
    pairs.push_back({token, record.logprob});
    std::stable_sort(pairs.begin(), pairs.end(), [](const ScoredToken& a, const ScoredToken& b) {
      return total_order_key(a.value) > total_order_key(b.value);
    });
  }
  record.top_logprobs.reserve(pairs.size());
  for (const auto& s : pairs) record.top_logprobs.emplace_back(static_cast<TokenId>(s.index), s.value);
  return record;
}

}  // namespace vantro::engine::decode
