#include "speculative/draft_loop.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/decode_core/decode_step.hpp"
#include "engine/decode_core/forward.hpp"
#include "engine/errors/component_errors.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "pipeline/values/engine_failure.hpp"
#include "pipeline/values/messages.hpp"
#include "pipeline/values/tensor_values.hpp"
#include "vantro/engine/decode/sampling.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

struct Feed {
  std::vector<TokenId> tokens;
  std::uint64_t past = 0;
};

std::expected<Feed, EngineError> draft_feed(const DraftState& d) {
  const auto h = static_cast<std::uint64_t>(d.tokens.size());
  if (d.participant.uses_kv) {
    const auto l = d.kv_len;
    if (l > h) return std::unexpected(msg(fmt::format("draft KV token count {} exceeds logical context length {}", l, h)));
    if (l == h) return std::unexpected(msg("draft decode step has no new token to feed"));
    return Feed{{d.tokens.begin() + static_cast<std::ptrdiff_t>(l), d.tokens.end()}, l};
  }
  if (h == 0) return std::unexpected(msg("draft decode step requires at least one context token"));
  return Feed{d.tokens, 0};
}

std::expected<void, EngineError> grow_sequence(DraftModel& draft, core::SequenceId sequence, std::uint64_t n) {
  if (auto grown = draft.cache.append_tokens(sequence, n); !grown) {
    return std::unexpected(values::messages::kv_advance_draft(grown.error().text));
  }
  return {};
}

// A token the draft cannot read is refused before it reaches the draft's graph.
std::expected<void, EngineError> check_draft_reads(const DraftVocabulary& vocabulary, std::span<const TokenId> tokens) {
  if (!vocabulary.draft) return {};
  for (const auto token : tokens) {
    if (token >= *vocabulary.draft) {
      return std::unexpected(msg(fmt::format("token {} is outside the draft model's vocabulary of {} tokens", token,
                                             *vocabulary.draft)));
    }
  }
  return {};
}

// One forward pass over the pending tokens; the last position's logits, whose width is the
// draft's vocabulary.
std::expected<std::vector<float>, EngineError> draft_forward(DraftModel& draft, DraftState& d) {
  auto& p = d.participant;
  VANTRO_TRY_ASSIGN(const auto feed, draft_feed(d));
  VANTRO_TRY(check_draft_reads(draft.vocabulary, feed.tokens));
  const auto m = static_cast<std::uint64_t>(feed.tokens.size());
  std::vector<float> row;
  if (p.runner) {
    VANTRO_TRY_ASSIGN(auto rows, core::decode_session_step(p, feed.tokens, feed.past));
    VANTRO_TRY(grow_sequence(draft, d.sequence, m));
    d.kv_len += m;
    if (rows.empty()) return std::unexpected(msg("draft decode session produced no logits"));
    const auto last = rows.back();
    row.assign(last.begin(), last.end());
  } else {
    VANTRO_TRY_ASSIGN(const auto outputs, core::decode_step(draft.session, p, feed.tokens, feed.past));
    if (p.uses_kv) {
      VANTRO_TRY(grow_sequence(draft, d.sequence, m));
      d.kv_len += m;
      VANTRO_TRY(core::apply_kv_sliding_window(draft.cache, d.sequence, p.sliding_window, p.sink_tokens));
    }
    VANTRO_TRY_ASSIGN(row, core::extract_logits(draft.session, outputs, p.logits_output));
  }
  return row;
}

// The ids a proposal may hold: those the target writes (else the tokenizer's) and reads (its
// embedding rows, else the tokenizer's) that the draft also reads, so that neither the target's
// verification nor the draft's next step is fed one it cannot read.
std::optional<std::uint64_t> proposable_ids(const DraftVocabulary& v) {
  std::optional<std::uint64_t> bound;
  for (const auto ids : {v.target ? v.target : v.tokenizer_ids, v.target_reads ? v.target_reads : v.tokenizer_ids,
                         v.draft}) {
    if (ids) bound = std::min(bound.value_or(*ids), *ids);
  }
  return bound;
}

EngineError vocabulary_refusal(std::uint64_t draft, std::uint64_t target) {
  return msg(fmt::format(
      "the draft model's vocabulary has {} tokens and the target model's has {}; a draft model must share the target "
      "model's vocabulary (the same tokenizer), so speculative decoding cannot use this pair",
      draft, target));
}

}  // namespace

std::expected<void, EngineError> check_draft_vocabulary(std::uint64_t draft, const DraftVocabulary& vocabulary) {
  // The ids the draft is fed: the tokenizer's and those the target writes, of which only the
  // tokenizer's name tokens when the target's logits are padded past them.
  std::optional<std::uint64_t> fed = vocabulary.target;
  if (vocabulary.tokenizer_ids) fed = std::min(fed.value_or(*vocabulary.tokenizer_ids), *vocabulary.tokenizer_ids);
  if (!fed || draft >= *fed) return {};
  return std::unexpected(vocabulary_refusal(draft, vocabulary.target.value_or(vocabulary.tokenizer_ids.value_or(0))));
}

std::expected<void, EngineError> check_draft_tokenizer(std::uint64_t draft_ids, const DraftVocabulary& vocabulary) {
  if (!vocabulary.tokenizer_ids || draft_ids == *vocabulary.tokenizer_ids) return {};
  return std::unexpected(vocabulary_refusal(draft_ids, *vocabulary.tokenizer_ids));
}

std::expected<std::uint64_t, EngineError> draft_row_width(const core::GraphSession& session,
                                                          const core::DecoderPorts& ports,
                                                          std::uint64_t host_ram_budget) {
  return base::guard(values::engine_failure, [&]() -> std::expected<std::uint64_t, EngineError> {
    VANTRO_TRY_ASSIGN(auto participant,
                      core::build_decoder_participant(session, core::DecodePath{core::DecodePath::Generic{}}, ports,
                                                      ports.positions, host_ram_budget, nullptr));
    const TokenId first = 0;
    VANTRO_TRY_ASSIGN(const auto outputs,
                      core::decode_step(session, participant, std::span<const TokenId>(&first, 1), 0));
    VANTRO_TRY_ASSIGN(const auto row, core::extract_logits(session, outputs, participant.logits_output));
    return static_cast<std::uint64_t>(row.size());
  });
}

std::expected<std::vector<TokenId>, EngineError> draft_decode_tokens(DraftDecodeRequest r) {
  return base::guard(values::engine_failure, [&]() -> std::expected<std::vector<TokenId>, EngineError> {
    auto& d = r.participant;
    const auto prompt_len = d.tokens.size() > r.generated.size() ? d.tokens.size() - r.generated.size() : 0;
    std::vector<TokenId> generated(r.generated.begin(), r.generated.end());
    const auto proposable = proposable_ids(r.draft.vocabulary);
    std::vector<TokenId> out;
    out.reserve(r.count);
    for (std::uint64_t i = 0; i < r.count; ++i) {
      VANTRO_TRY_ASSIGN(auto row, draft_forward(r.draft, d));
      const std::span<const TokenId> prompt(d.tokens.data(), std::min(d.tokens.size(), prompt_len));
      const decode::SamplingContext context{prompt, generated, i == 0 ? r.text : std::string_view(), r.base_step + i};
      VANTRO_TRY_ASSIGN(const auto token, decode::sample_token(row, context, r.options, r.processors, r.rng));
      // An id past a longer draft row's share with the target cannot be accepted (the target never
      // writes it), or the target's verification pass may not read it: the proposal ends before it.
      if (proposable && token >= *proposable) break;
      out.push_back(token);
      generated.push_back(token);
      d.tokens.push_back(token);
    }
    return out;
  });
}

std::expected<void, EngineError> rewind_participant_kv(core::DecoderParticipant& p, std::uint64_t keep) {
  if (p.runner) {
    VANTRO_TRY(p.runner->rewind(keep));
    return {};
  }
  if (p.sliding_window) return core::rewind_sliding_window_kv(p, p.kv_len, keep);
  for (auto& [name, tensor] : p.cached_kv) {
    const auto rank = tensor.shape().size();
    if (rank < 2) return std::unexpected(msg("KV tensor rank must be at least 2"));
    VANTRO_TRY_ASSIGN(tensor, values::slice_cached_kv(tensor, rank - 2, 0, keep));
  }
  p.kv_len = keep;
  return {};
}

std::expected<void, EngineError> rewind_workflow_kv(DraftModel draft, DraftState d, std::uint64_t target, bool turn) {
  auto& p = d.participant;
  // The carried KV tensors are sliced in place, so plain past/present KV needs no paged copy.
  VANTRO_TRY(core::rewind_guard_sliding_window(p, d.kv_len, target, true, turn));
  if (!p.uses_kv) {
    d.kv_len = 0;
    return {};
  }
  if (target == d.kv_len) return {};
  VANTRO_TRY(rewind_participant_kv(p, target));
  VANTRO_TRY(kv_bridge::truncate_kv(draft.cache, d.sequence, target));
  d.kv_len = target;
  return {};
}

}  // namespace vantro::engine::speculative
