/*
 * Edits one row of logits in place before sampling. Penalties shift the logits of tokens already
 * seen, truncations remove tokens by setting their logits to -inf, and stop detection checks
 * generated text or token ids. Each apply returns an empty Applied and leaves the row untouched
 * when its setting is non-finite or has no effect. Truncations share the probability helpers, so
 * ties rank the same way across processors. Mirostat and Xtc keep mutable state behind a lock and
 * do nothing once marked poisoned. Mirostat also depends on the outcome of its previous call.
 */
#include "vantro/engine/decode/processors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "row_blocks.hpp"
#include "vantro/base/try.hpp"
#include "vantro/engine/decode/probability.hpp"

namespace vantro::engine::decode {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Calls f once for each distinct id below `limit`, in order of first occurrence.
template <class F>
void for_each_distinct(std::span<const TokenId> ids, std::size_t limit, F f) {
  // One bit per id below limit; for example, limit 100 needs two 64-bit words.
  std::vector<std::uint64_t> seen((limit + 63) / 64);
  for (TokenId id : ids) {
    if (id >= limit) continue;
    std::uint64_t& word = seen[id / 64];
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if (word & bit) continue;
    word |= bit;
    f(id);
  }
}

// base^exponent by repeated squaring in 32-bit floats.
float int_power(float base, std::int32_t exponent) {
  // Example: exponent 5 (binary 101) multiplies result by base and then by base^4, while base
  // squares each round. A negative exponent returns the reciprocal of the positive power.
  if (exponent < 0) return 1.0f / int_power(base, -exponent);
  float result = 1.0f;
  while (exponent > 0) {
    if (exponent & 1) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

}  // namespace

Applied Temperature::apply(std::span<float> logits, const SamplingContext&) const {
  const float t = temperature_;
  if (!std::isfinite(t) || !(t > 0.0f) || t == 1.0f || logits.empty()) return {};
  // Every logit, NaN and -inf included, is divided by t: t < 1 spreads the logits apart and t > 1
  // pulls them together.
  blocks::divide_all(logits.data(), logits.size(), t);
  return {};
}

// --- penalties -------------------------------------------------------------------------------

Applied RepetitionPenalty::apply(std::span<float> logits, const SamplingContext& context) const {
  const float penalty = penalty_;
  if (!std::isfinite(penalty) || !(penalty > 0.0f) || penalty == 1.0f) return {};
  std::span<const TokenId> ids = context.history;
  // With a window, only the last window_ ids count; a window longer than the history uses all of
  // it.
  if (window_) ids = ids.last(static_cast<std::size_t>(std::min<std::uint64_t>(*window_, ids.size())));
  for_each_distinct(ids, logits.size(), [&](TokenId id) {
    float& x = logits[id];
    // For penalty > 1, every penalized logit moves down: with 1.3, a logit of 2.6 becomes 2.0 and
    // -1 becomes -1.3, while 0 stays 0. Each distinct id is penalized once, however often it
    // appears.
    x = x > 0.0f ? x / penalty : x * penalty;
  });
  return {};
}

Applied FrequencyPenalty::apply(std::span<float> logits, const SamplingContext& context) const {
  const float penalty = penalty_;
  if (!std::isfinite(penalty) || penalty == 0.0f) return {};
  std::unordered_map<TokenId, std::uint64_t> counts;
  // Counts only generated tokens, whereas RepetitionPenalty reads the whole history. A negative
  // penalty raises the logits instead. Example: a token generated 3 times with penalty 0.5 loses
  // 1.5.
  for (TokenId id : context.generated) ++counts[id];
  for (const auto& [id, count] : counts) {
    if (id >= logits.size()) continue;
    logits[id] = logits[id] - penalty * static_cast<float>(count);
  }
  return {};
}

Applied PresencePenalty::apply(std::span<float> logits, const SamplingContext& context) const {
  const float penalty = penalty_;
  if (!std::isfinite(penalty) || penalty == 0.0f) return {};
  // A flat penalty, applied once per distinct generated token regardless of its count.
  for_each_distinct(context.generated, logits.size(), [&](TokenId id) { logits[id] = logits[id] - penalty; });
  return {};
}

// For each earlier position whose preceding tokens repeat the end of the history, the token that
// followed there is the repeat's likely continuation and is penalized.
Applied Dry::apply(std::span<float> logits, const SamplingContext& context) const {
  const auto& s = settings_;
  const std::span<const TokenId> h = context.history;
  if (!std::isfinite(s.multiplier) || !(s.multiplier > 0.0f) || !std::isfinite(s.base) || !(s.base >= 1.0f) ||
      s.allowed_length < 1 || h.size() <= s.allowed_length) {
    return {};
  }
  const std::unordered_set<TokenId> breakers(s.sequence_breakers.begin(), s.sequence_breakers.end());
  const std::size_t n = h.size();
  std::unordered_map<TokenId, float> penalties;
  // Example: history A B C A B with allowed_length 2. At v = 2, the tokens A B before C match the
  // last two tokens, so length = 2 and C loses multiplier * base^0. No other position matches
  // anything.
  for (std::size_t v = 1; v < n; ++v) {
    const TokenId c = h[v];
    if (breakers.contains(c)) continue;
    std::size_t length = 0;
    // The walk compares the token before v with the last token, then moves one step further back
    // on both sides. length < v stops the walk at the start of the history, and a breaker ends the
    // match.
    while (length < v) {
      const TokenId earlier = h[v - 1 - length];
      if (earlier != h[n - 1 - length] || breakers.contains(earlier)) break;
      ++length;
    }
    if (length < s.allowed_length) continue;
    const auto exponent = static_cast<std::int32_t>(length - s.allowed_length);
    const float penalty = s.multiplier * int_power(s.base, exponent);
    auto [it, inserted] = penalties.try_emplace(c, penalty);
    // A token that follows several repeats keeps the largest of its penalties.
    if (!inserted) it->second = nan_ignoring_max(it->second, penalty);
  }
  for (const auto& [token, penalty] : penalties) {
    if (token < logits.size()) logits[token] = logits[token] - penalty;
  }
  return {};
}

// Returns the index of the first matching entry, checking entries in order. String entries match
// against the text, and id entries match as an exact suffix of the generated ids.
std::optional<std::size_t> StopSequences::should_stop(const SamplingContext& context) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const bool matched = std::visit(
        [&](const auto& entry) {
          using T = std::decay_t<decltype(entry)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // An occurrence ending within the bytes the last token added or changed; one ending
            // earlier was complete before this token, and one may end inside the token's text.
            const std::string_view text = context.text;
            if (entry.empty() || entry.size() > text.size()) return false;
            const std::size_t added = std::min(context.added_bytes, text.size());
            if (added == 0) return false;
            // first_end is the smallest exclusive end position that covers an added byte, and
            // starting the search entry.size() earlier finds any occurrence ending there or later.
            // Example: for text "hello world" with 3 added bytes and entry "wor", first_end = 9
            // and from = 6, and the match is found at 6.
            const std::size_t first_end = text.size() - added + 1;
            const std::size_t from = first_end > entry.size() ? first_end - entry.size() : 0;
            return text.find(entry, from) != std::string_view::npos;
          } else {
            const auto& g = context.generated;
            return !entry.empty() && entry.size() <= g.size() &&
                   std::equal(entry.begin(), entry.end(), g.end() - static_cast<std::ptrdiff_t>(entry.size()));
          }
        },
        entries_[i].entry);
    if (matched) return i;
  }
  return std::nullopt;
}

// --- truncation ------------------------------------------------------------------------------

namespace {

// Masks every logit that is NaN or below t; returns the survivors in index order and their max.
std::vector<ScoredToken> mask_below(std::span<float> logits, float t, float& max_kept) {
  std::vector<ScoredToken> kept;
  kept.reserve(64);
  max_kept = kNegInf;
  auto one = [&](std::size_t i) {
    float& x = logits[i];
    if (!(x >= t)) {  // NaN or below the threshold
      x = kNegInf;
    } else {
      kept.push_back({i, x});
      max_kept = nan_ignoring_max(max_kept, x);
    }
  };
  const std::size_t n = logits.size();
  std::size_t i = 0;
  // Blocks with nothing at or above t are filled with -inf on the way.
  while ((i = blocks::next_block_at_least_filling(logits.data(), i, n, t, kNegInf)) + blocks::kLanes <= n) {
    for (const std::size_t end = i + blocks::kLanes; i < end; ++i) one(i);
  }
  for (; i < n; ++i) one(i);
  return kept;
}

// Pairs must already be partitioned so that the pairs to keep come first, as nucleus_keep_count
// and nth_element leave them.
void mask_from(std::span<float> logits, std::span<const ScoredToken> pairs, std::size_t from) {
  for (std::size_t i = from; i < pairs.size(); ++i) logits[pairs[i].index] = kNegInf;
}

}  // namespace

// Keeps every logit at or above the k-th largest value, so ties at the cutoff survive: [5, 4, 4,
// 1] with k = 2 keeps three tokens. NaN logits are masked as well.
Applied TopK::apply(std::span<float> logits, const SamplingContext&) const {
  if (logits.empty()) return {};
  const auto t = top_k_threshold(logits, k_);
  if (!t) return {};
  float unused;
  (void)mask_below(logits, *t, unused);
  return {};
}

Applied TopP::apply(std::span<float> logits, const SamplingContext&) const {
  const float p = p_;
  // p >= 1 keeps everything. A negative p is clamped to 0 below, which keeps only the top token.
  if (logits.empty() || p >= 1.0f || !std::isfinite(p)) return {};
  float m = kNegInf;
  for (float x : logits) m = nan_ignoring_max(m, x);
  if (!std::isfinite(m)) return {};
  std::vector<std::size_t> removed;
  std::vector<ScoredToken> candidates;
  float sum = 0.0f;
  // NaN logits, and logits whose exp underflows to 0, are queued for removal. -inf logits are
  // already removed and are skipped.
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float x = logits[i];
    if (std::isnan(x)) {
      removed.push_back(i);
    } else if (x != kNegInf) {
      const float e = std::exp(x - m);
      if (e > 0.0f) {
        candidates.push_back({i, e});
        sum += e;
      } else {
        removed.push_back(i);
      }
    }
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return {};
  const float r = 1.0f / sum;
  for (auto& c : candidates) c.value = r * c.value;
  const std::size_t n = nucleus_keep_count(candidates, std::max(p, 0.0f));
  // Removals are applied only after the sum check, so a rejected row is left entirely unchanged.
  for (std::size_t i : removed) logits[i] = kNegInf;
  mask_from(logits, candidates, n);
  return {};
}

// Applies k first, then p to the survivors. The top-k mask is applied whenever a threshold exists,
// even if p then has no effect. Without a threshold (k of 0, k not below the row size, or an
// all-NaN row), this is plain TopP.
Applied TopKTopP::apply(std::span<float> logits, const SamplingContext& context) const {
  const auto t = top_k_threshold(logits, k_);
  if (!t) return TopP(p_).apply(logits, context);
  float m;
  std::vector<ScoredToken> candidates = mask_below(logits, *t, m);
  const float p = p_;
  if (p >= 1.0f || !std::isfinite(p) || candidates.empty() || !std::isfinite(m)) return {};
  float sum = 0.0f;
  for (auto& c : candidates) {
    c.value = std::exp(c.value - m);
    sum += c.value;
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return {};
  const float r = 1.0f / sum;
  std::vector<ScoredToken> kept;
  kept.reserve(candidates.size());
  for (const auto& c : candidates) {
    const float q = r * c.value;
    // Survivors whose share underflows to 0 are masked here and never reach the nucleus count.
    if (q <= 0.0f) {
      logits[c.index] = kNegInf;
    } else {
      kept.push_back({c.index, q});
    }
  }
  if (kept.empty()) return {};
  const std::size_t n = nucleus_keep_count(kept, std::max(p, 0.0f));
  mask_from(logits, kept, n);
  return {};
}

namespace {

// Removes every token whose probability is below floor(largest probability); inert when the row
// has no probability distribution.
template <class Floor>
void mask_improbable(std::span<float> logits, Floor floor) {
  // NaN logits get probability 0 and are masked whenever the threshold is positive. Probabilities
  // exactly at the threshold survive.
  const auto probs = softmax_probabilities(logits);
  if (!probs) return;
  float pmax = 0.0f;
  for (float q : *probs) pmax = std::max(pmax, q);
  const float threshold = floor(pmax);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if ((*probs)[i] < threshold) logits[i] = kNegInf;
  }
}

}  // namespace

Applied MinP::apply(std::span<float> logits, const SamplingContext&) const {
  if (logits.empty() || !std::isfinite(min_p_) || !(min_p_ > 0.0f)) return {};
  // Example: min_p = 0.1 with a top probability of 0.6 masks everything below 0.06. Values of
  // min_p above 1 act as 1.
  mask_improbable(logits, [&](float pmax) { return std::min(min_p_, 1.0f) * pmax; });
  return {};
}

Applied TopA::apply(std::span<float> logits, const SamplingContext&) const {
  if (logits.empty() || !std::isfinite(top_a_) || !(top_a_ > 0.0f)) return {};
  // The threshold grows with the square of the top probability: top_a = 0.5 gives 0.18 when pmax =
  // 0.6, but only 0.02 when pmax = 0.2.
  mask_improbable(logits, [&](float pmax) { return pmax * (std::min(top_a_, 1.0f) * pmax); });
  return {};
}

// Ranks tokens by how close their surprise, -log q in nats, is to the row's entropy. It keeps them
// in that order until their probability reaches typical_p. Zero-probability entries take no part
// in the ranking.
Applied TypicalP::apply(std::span<float> logits, const SamplingContext&) const {
  const float tp = typical_p_;
  if (logits.empty() || tp >= 1.0f || !std::isfinite(tp)) return {};
  const auto probs = softmax_probabilities(logits);
  if (!probs) return {};
  float entropy = 0.0f;
  for (float q : *probs) {
    if (q > 0.0f) entropy -= q * std::log(q);
  }
  struct Entry {
    std::size_t index;
    float p;
    float d;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < probs->size(); ++i) {
    const float q = (*probs)[i];
    if (q > 0.0f) entries.push_back({i, q, std::fabs(-std::log(q) - entropy)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto da = total_order_key(a.d), db = total_order_key(b.d);
    if (da != db) return da < db;
    const auto pa = total_order_key(a.p), pb = total_order_key(b.p);
    if (pa != pb) return pa > pb;
    return a.index < b.index;
  });
  // A target of 0 keeps just the first entry. If rounding keeps the running sum below the target,
  // every entry is kept.
  const float target = std::max(tp, 0.0f);
  std::size_t keep = entries.size();
  float running = 0.0f;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    running += entries[i].p;
    if (running >= target) {
      keep = i + 1;
      break;
    }
  }
  for (std::size_t i = keep; i < entries.size(); ++i) logits[entries[i].index] = kNegInf;
  return {};
}

// --- stateful --------------------------------------------------------------------------------

float Mirostat::mu() const {
  std::lock_guard guard(lock_);
  return mu_;
}

Applied Mirostat::apply(std::span<float> logits, const SamplingContext& context) const {
  if (!std::isfinite(tau_) || !(tau_ > 0.0f) || !std::isfinite(eta_) || !(eta_ > 0.0f) || logits.empty()) return {};
  auto probs = softmax_probabilities(logits);
  if (!probs) return {};
  std::lock_guard lock(lock_);
  if (poisoned_) return {};
  // A failure part-way leaves the state unknown: the processor stops acting for this request.
  base::guard([&](const base::Failure&) { poisoned_ = true; },
              [&] { apply_locked(logits, context, std::move(*probs)); });
  return {};
}

namespace {

// Position (in rank order) of the first pair whose surprise exceeds mu, at least 1; computed
// without sorting, since surprise grows along rank order.
std::size_t surprise_keep(std::span<const float> probs, float mu, std::size_t& positives) {
  // Example: mu = 3 counts the tokens with probability at least 1/8, since their surprise is at
  // most 3 bits. The result is at least 1, so one token always survives. The number of positive
  // probabilities is reported through positives.
  std::size_t within = 0;
  positives = 0;
  for (float q : probs) {
    if (!(q > 0.0f)) continue;
    ++positives;
    if (!(-std::log2(q) > mu)) ++within;
  }
  return std::max<std::size_t>(within, 1);
}

}  // namespace

void Mirostat::apply_locked(std::span<float> logits, const SamplingContext& context, std::vector<float> probs) const {
  const std::size_t g = context.generated.size();
  // previous_ is taken out here and set again at the end of a successful call, so each call
  // compares against the previous call's probabilities.
  if (auto prev = std::exchange(previous_, std::nullopt)) {
    // A generated list shorter than at the previous call resets mu to 2 * tau; an unchanged length
    // leaves mu as it is.
    if (g < prev->generated_count) {
      mu_ = 2.0f * tau_;
    } else if (prev->generated_count < g) {
      // The token generated after the previous call sits at index generated_count, and its
      // surprise under the old probabilities moves mu toward tau. Example: with tau = 5 and eta =
      // 0.1, a token of probability 1/64 (6 bits) lowers mu by 0.1.
      const TokenId x = context.generated[prev->generated_count];
      if (x < prev->probabilities.size() && prev->probabilities[x] > 0.0f) {
        mu_ = mu_ - eta_ * ((-std::log2(prev->probabilities[x])) - tau_);
      }
    }
  }

  std::size_t positives = 0;
  std::size_t keep = surprise_keep(probs, mu_, positives);
  if (version_ == MirostatVersion::V1) {
    const std::size_t n = positives;
    if (n < 2) {
      keep = n;
    } else {
      // The top min(N, 100) positives in rank order estimate the Zipf exponent.
      std::vector<ScoredToken> top;
      top.reserve(n);
      for (std::size_t i = 0; i < probs.size(); ++i) {
        if (probs[i] > 0.0f) top.push_back({i, probs[i]});
      }
      const std::size_t m = std::min<std::size_t>(n, 100);
      std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(m), top.end(), ranks_before);
      float sum_tb = 0.0f;
      float sum_tt = 0.0f;
      // Least-squares slope through the origin of log(q_i / q_{i+1}) against log((i + 2) / (i +
      // 1)) over the top m tokens. Example: 0.6 followed by 0.2 gives s = ln 3 / ln 2, about
      // 1.585.
      for (std::size_t i = 0; i + 1 < m; ++i) {
        if (!(top[i].value > 0.0f) || !(top[i + 1].value > 0.0f)) break;
        const float t = std::log(static_cast<float>(i + 2) / static_cast<float>(i + 1));
        const float b = std::log(top[i].value / top[i + 1].value);
        sum_tb += t * b;
        sum_tt += t * t;
      }
      // With no usable pair, sum_tt is 0 and s is NaN, which the check below rejects.
      const float s = sum_tb / sum_tt;
      const float e = s - 1.0f;
      // If the fit is invalid or k is not finite, the surprise count is used instead. Otherwise k
      // is rounded and clamped to [1, n].
      const float k = std::pow((e * std::pow(2.0f, mu_)) / (1.0f - std::pow(static_cast<float>(n), -e)), 1.0f / s);
      if (!(e > 0.0f) || !(s > 1.0f) || !std::isfinite(k)) {
        keep = surprise_keep(probs, mu_, positives);
      } else {
        const float rounded = std::round(k);
        keep = rounded < 1.0f ? 1 : (rounded >= static_cast<float>(n) ? n : static_cast<std::size_t>(rounded));
      }
    }
  }

  // Keep the first `keep` pairs in rank order; remove every other token.
  std::vector<ScoredToken> pairs(probs.size());
  for (std::size_t i = 0; i < probs.size(); ++i) pairs[i] = {i, probs[i]};
  if (keep < pairs.size()) {
    // nth_element puts the keep best-ranked pairs first, which is the partition mask_from needs.
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(keep), pairs.end(), ranks_before);
    mask_from(logits, pairs, keep);
  }
  previous_ = Previous{std::move(probs), g};
}

// On each call, with probability min(probability_, 1), this removes every token above the
// threshold except the least likely of them. It does nothing when fewer than two tokens exceed the
// threshold.
Applied Xtc::apply(std::span<float> logits, const SamplingContext&) const {
  if (!std::isfinite(probability_) || !(probability_ > 0.0f) || logits.empty() || !std::isfinite(threshold_)) return {};
  std::uint32_t word;
  {
    std::lock_guard guard(lock_);
    if (poisoned_) return {};
    word = generator_.next_u32();
  }
  // The top 24 bits scaled by 2^-24 give a float in [0, 1), and every such value is exact.
  const float u = static_cast<float>(word >> 8) * 0x1.0p-24f;
  if (u >= std::min(probability_, 1.0f)) return {};
  const auto probs = softmax_probabilities(logits);
  if (!probs) return {};
  std::vector<ScoredToken> top;
  for (std::size_t i = 0; i < probs->size(); ++i) {
    const float q = (*probs)[i];
    if (q > 0.0f && q > threshold_) top.push_back({i, q});
  }
  if (top.size() < 2) return {};
  // The survivor is the least probable member of the set above the threshold, the earliest one on
  // a tie. Example: probabilities 0.5, 0.3, 0.1 with threshold 0.2 keep 0.3 and mask 0.5.
  std::size_t survivor = 0;
  for (std::size_t i = 1; i < top.size(); ++i) {
    if (total_order_key(top[i].value) < total_order_key(top[survivor].value)) survivor = i;
  }
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (i != survivor) logits[top[i].index] = kNegInf;
  }
  return {};
}

}  // namespace vantro::engine::decode
