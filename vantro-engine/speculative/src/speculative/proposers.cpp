/*
 * Provides the proposers that need no head. Prompt lookup copies the tokens that followed the
 * latest earlier occurrence of the history's final n-gram. The draft-model proposer samples tokens
 * from a smaller model through draft_decode_tokens. PromptLookupIndex keeps a table from n-gram
 * hash to start positions that grows with the history, so repeated lookups on a lengthening
 * history hash only the new n-grams. Dense-matrix helpers for embedding lookup, LM-head projection
 * and lowest-index argmax serve the head proposers.
 */
#include "speculative/proposers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/values/engine_failure.hpp"
#include "vantro/base/hash.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

}  // namespace

void PromptLookupIndex::sync(std::span<const TokenId> history, std::uint64_t ngram) {
  // The index is rebuilt when the n-gram size changes, the history got shorter, or the token at
  // the last indexed end differs, because then the history was rewritten rather than extended.
  if (ngram != ngram_ || seen_ > history.size() || (seen_ > 0 && history[seen_ - 1] != last_)) {
    ngram_ = ngram;
    seen_ = 0;
    starts_.clear();
  }
  // An n-gram starting at s is a candidate once a token follows it: s + n < history.size().
  const std::size_t from = seen_ > ngram ? seen_ - ngram : 0;
  for (std::size_t s = from; s + ngram < history.size(); ++s) {
    starts_[base::hash_words(history.subspan(s, ngram))].push_back(s);
  }
  seen_ = history.size();
  if (seen_ > 0) last_ = history[seen_ - 1];
}

std::optional<std::size_t> PromptLookupIndex::latest_match(std::span<const TokenId> history, std::uint64_t ngram) {
  // The tail's own start is never indexed, so a match needs the history to be longer than ngram.
  if (ngram == 0 || history.size() <= ngram) return std::nullopt;
  sync(history, ngram);
  const auto tail = history.subspan(history.size() - ngram);
  const auto it = starts_.find(base::hash_words(tail));
  if (it == starts_.end()) return std::nullopt;
  // Bucket entries are scanned newest first and confirmed token by token, since different n-grams
  // can share a hash; the most recent true match wins.
  for (auto s = it->second.rbegin(); s != it->second.rend(); ++s) {
    if (std::equal(tail.begin(), tail.end(), history.begin() + static_cast<std::ptrdiff_t>(*s))) return *s;
  }
  return std::nullopt;
}

Proposal prompt_lookup_propose(const decode::PromptLookupConfig& config, const ProposalRequest& request,
                               PromptLookupIndex* index) {
  // Without a caller's index, a local one indexes the whole history on every call.
  PromptLookupIndex own;
  const auto& h = request.history;
  const auto n = config.ngram;
  const auto s = (index ? *index : own).latest_match(h, n);
  if (!s) return {};
  const auto from = *s + n;
  // Takes the tokens after the match, capped by max_tokens and budget; a history of 20 tokens with
  // a match at 5 and n 3 copies up to 12 tokens from position 8.
  const auto count = std::min<std::uint64_t>({h.size() - from, config.max_tokens, request.budget});
  return {{h.begin() + static_cast<std::ptrdiff_t>(from), h.begin() + static_cast<std::ptrdiff_t>(from + count)}};
}

std::expected<Proposal, EngineError> draft_model_propose(DraftModelPart& draft, const ProposalRequest& request,
                                                         decode::EntropySource entropy) {
  std::optional<decode::SamplingRng> own;
  // Uses the draft's shared RNG when present; otherwise seeds a fresh one from the request seed
  // and entropy on each call.
  if (!draft.shared_rng) {
    VANTRO_TRY_ASSIGN_CONTEXT(auto seeded, decode::seed_sampling_rng(request.options.seed, entropy), EngineError);
    own = seeded;
  }
  auto& rng = draft.shared_rng ? *draft.shared_rng : *own;
  VANTRO_TRY_ASSIGN(auto tokens, draft_decode_tokens(DraftDecodeRequest{draft.model, draft.participant, request.generated,
                                                                        request.text, request.options,
                                                                        request.processors, rng, request.budget,
                                                                        request.committed_steps}));
  return Proposal{std::move(tokens)};
}

std::expected<void, EngineError> embed_token_from_table(const DenseMatrix& table, std::uint32_t token,
                                                        std::span<float> out) {
  if (token >= table.vocab) return std::unexpected(msg(fmt::format("token {} out of range for vocab {}", token, table.vocab)));
  if (out.size() != table.hidden) {
    return std::unexpected(msg(fmt::format("embed output length {} != hidden {}", out.size(), table.hidden)));
  }
  // The table is read as row-major [vocab, hidden], so the row for a token starts at token *
  // hidden.
  const auto row = table.values.begin() + static_cast<std::ptrdiff_t>(token * table.hidden);
  std::copy(row, row + static_cast<std::ptrdiff_t>(table.hidden), out.begin());
  return {};
}

std::expected<void, EngineError> lm_head_from_matrix(const DenseMatrix& matrix, std::span<const float> hidden,
                                                     std::span<float> out) {
  if (hidden.size() != matrix.hidden) {
    return std::unexpected(msg(fmt::format("lm-head input length {} != hidden {}", hidden.size(), matrix.hidden)));
  }
  if (out.size() != matrix.vocab) {
    return std::unexpected(msg(fmt::format("lm-head output length {} != vocab {}", out.size(), matrix.vocab)));
  }
  if (out.empty()) return {};
  std::fill(out.begin(), out.end(), 0.0f);
  for (std::size_t v = 0; v < out.size(); ++v) {
    float sum = 0.0f;
    // The matrix is read as row-major [hidden, vocab], with element (h, v) at h * vocab + v, the
    // opposite of the embedding table's layout.
    for (std::size_t h = 0; h < hidden.size(); ++h) sum += hidden[h] * matrix.values[h * matrix.vocab + v];
    out[v] = sum;
  }
  return {};
}

std::size_t argmax_lowest(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    // Only a strictly larger value replaces best, so ties keep the lowest index; an empty row
    // returns 0.
    if (!(row[best] >= row[i])) best = i;
  }
  return best;
}

}  // namespace vantro::engine::speculative
