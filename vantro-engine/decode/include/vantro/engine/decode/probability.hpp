// The final token draw and the probability helpers shared by the logits processors. All of them
// are pure functions over one row of 32-bit logits whose position is the token id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vantro/engine/decode/types.hpp"

namespace vantro::engine::decode {

// A token index with a logit or probability.
struct ScoredToken {
  std::size_t index;
  float value;
  bool operator==(const ScoredToken&) const = default;
};

// Maximum that ignores NaN operands; a running maximum starts at -inf.
float nan_ignoring_max(float a, float b);

// Key whose integer order is the IEEE-754 total order of the float (so -0 < +0).
std::int32_t total_order_key(float value);

// Rank order: value descending under the total order, ties by ascending index.
bool ranks_before(const ScoredToken& a, const ScoredToken& b);

// Draws a token from softmax(row) with the variate u. The walk only ever lands on a candidate
// (neither NaN nor -inf); when rounding carries the walk past every candidate, the last candidate
// is taken. Rows without a usable distribution go to argmax_token.
TokenId sample_with_variate(std::span<const float> row, float u);

// Greedy rule: first index of the NaN-ignoring maximum; 0 for an empty row or when the maximum
// is -inf.
TokenId argmax_token(std::span<const float> row);

// Probabilities of the row (NaN and -inf give 0); none when the row holds +inf, nothing finite,
// or its mass does not sum to a positive finite value. The row must not be empty.
std::optional<std::vector<float>> softmax_probabilities(std::span<const float> row);

// The k-th largest non-NaN logit (the smallest when fewer than k are non-NaN); none when k is 0,
// k is not below the row length, or every logit is NaN.
std::optional<float> top_k_threshold(std::span<const float> row, std::uint64_t k);

// Every (index, probability) of the row, in rank order.
std::vector<ScoredToken> sorted_probability_pairs(std::span<const float> probabilities);

// Number n of leading pairs in rank order whose probabilities, summed in double precision, first
// reach p (all of them when the sum never does; 1 when p <= 0). Reorders `pairs` so that its
// first n entries are those n pairs (not necessarily sorted among themselves). `pairs` must not be
// empty.
std::size_t nucleus_keep_count(std::span<ScoredToken> pairs, float p);

// Log-probabilities of one committed token and of the row's top alternatives.
struct TokenLogprob {
  std::vector<std::pair<TokenId, float>> top_logprobs;  // most probable first
  TokenId token = 0;
  float logprob = 0.0f;
};

TokenLogprob token_logprobs(std::span<const float> row, TokenId token, std::uint64_t count);

}  // namespace vantro::engine::decode
