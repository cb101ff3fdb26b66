/*
 * Runs speculative decoding cycles against a target decoder. Each cycle proposes up to a block
 * width of tokens from a draft model, an MTP or EAGLE-3 head, or prompt lookup, runs the target
 * over them, and keeps the longest prefix matching the target's own choices. That prefix is
 * committed plus either the target's correction or a bonus token. run_speculative_decode performs
 * one cycle and returns Continue or a finished result. SpeculativeDecodeHost keeps a position
 * context and lookup index across cycles, and generate_speculative_block drives it through the
 * package's reauthored speculative-block loop.
 */
#include "speculative_driver.hpp"

#include <fmt/format.h>

#include <limits>

#include "engine/decode_core/decode_step.hpp"
#include "pipeline/values/engine_failure.hpp"
#include "engine/decode_core/forward.hpp"
#include "pipeline/values/messages.hpp"
#include "pipeline/values/tensor_values.hpp"
#include "decoder_turn.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/turns/per_token_drive.hpp"
#include "pipeline/workflow/loop_variants.hpp"
#include "speculative/decoder_state.hpp"
#include "speculative/proposers.hpp"
#include "vantro/engine/decode/sampling.hpp"
#include "vantro/engine/decode/json_scan.hpp"
#include "vantro/engine/decode/probability.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/ort/tensor.hpp"
#include "vantro/ort/tokenizer_ops.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

std::expected<GenerateResult, EngineError> finished(const DriverParts& parts, FinishReason finish) {
  // The JSON-constraint completeness check runs before detokenizing, so an incomplete JSON output
  // fails even at a normal finish.
  if (auto complete = decode::check_json_constraint_complete(parts.options, parts.sampling.text, finish.kind); !complete) {
    return std::unexpected(EngineError(std::move(complete.error())));
  }
  // The final text is decoded from all generated ids in one call, not assembled from per-token
  // pieces.
  VANTRO_TRY_ASSIGN(auto text, parts.tokenizer.decode_token_ids(parts.sampling.generated_ids));
  GenerateResult result;
  result.finish_reason = finish;
  result.text = std::move(text);
  result.token_ids = parts.sampling.generated_ids;
  result.prefix_cache_hit_len = parts.sampling.prefix_cache_hit_len;
  return result;
}

// The target's KV and tokens back to `keep` tokens through the engine's paged rewind: a runner
// rewinds in place, KV mirrored into pages is rebuilt from them, and plain past tensors with no
// pages are refused (they cannot be restored).
std::expected<void, EngineError> rewind_decoder_kv(DriverParts& parts, std::uint64_t keep) {
  auto& state = parts.context.state;
  // KV is rewound only when the target keeps KV and its cursor is past keep; asking for a longer
  // keep than held changes nothing.
  if (state.target.uses_kv && state.cursor > keep) {
    VANTRO_TRY(kv_bridge::rewind_decoder_kv(parts.paged, parts.mirrored,
                                            kv_bridge::RewindSubject{state, parts.context.sequence}, keep, false));
  }
  // Tokens are truncated even without KV, so the proposals appended for verification are dropped
  // either way.
  if (state.tokens.size() > keep) state.tokens.resize(keep);
  return {};
}

DraftState draft_participant(core::DecoderState& state) {
  return DraftState{*state.draft, state.draft_tokens, state.draft_cursor, state.draft_sequence};
}

// What the start-of-cycle target pass gives the proposers: the next-token logits and, for the
// heads, the target's greedy token and hidden states.
struct CycleStart {
  // Next-token logits at the pending position; this is row 0 of the cycle's rows.
  std::vector<float> row0;
  // Set only for the MTP and EAGLE-3 heads, which open their proposals with it.
  std::optional<TokenId> target_token;
  std::optional<std::vector<float>> last_hidden;
  // Filled only in EAGLE-3 mode: every requested hidden-state output, last one also copied into
  // last_hidden.
  std::optional<std::vector<std::vector<float>>> hidden_states;
};

// Lowest index of the maximum; an unordered element replaces the running maximum.
std::expected<TokenId, EngineError> target_token_of(std::span<const float> row) {
  // The index is checked against u32 before narrowing, so a row wider than TokenId's range is an
  // error rather than a wrapped id.
  if (row.empty()) return std::unexpected(msg("target logits were empty"));
  const auto index = argmax_lowest(row);
  if (index > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(msg("target token id exceeds u32 range"));
  return static_cast<TokenId>(index);
}

std::expected<CycleStart, EngineError> start_of_cycle(DriverParts& parts, const decode::SpeculativeSettings& mode,
                                                      core::ForwardTarget& target) {
  CycleStart start;
  // EAGLE-3 needs every configured hidden output, and an empty list is an error since last_hidden
  // is taken from its back.
  if (std::holds_alternative<decode::Eagle3HeadConfig>(mode)) {
    if (!parts.eagle3) return std::unexpected(msg("EAGLE-3 speculation requested without a loaded EAGLE-3 head"));
    VANTRO_TRY_ASSIGN(auto states, core::forward_with_hidden_states(target, parts.eagle3->hidden_outputs));
    if (states.rows.empty()) return std::unexpected(msg("EAGLE-3 target hidden-state list was empty"));
    start.row0 = std::move(states.logits);
    start.last_hidden = states.rows.back();
    start.hidden_states = std::move(states.rows);
    VANTRO_TRY_ASSIGN(start.target_token, target_token_of(start.row0));
    return start;
  }
  // MTP needs the one hidden output its head reads, returned alongside the logits.
  if (std::holds_alternative<decode::MtpSettings>(mode)) {
    if (!parts.mtp) return std::unexpected(msg("MTP speculation requested without a loaded MTP head"));
    VANTRO_TRY_ASSIGN(auto pass, core::target_hidden_state(target, parts.mtp->hidden_output));
    start.row0 = std::move(pass.first);
    start.last_hidden = std::move(pass.second);
    VANTRO_TRY_ASSIGN(start.target_token, target_token_of(start.row0));
    return start;
  }
  // The other modes get only the logits and no target token.
  VANTRO_TRY_ASSIGN(start.row0, core::forward_to_host_logits(target));
  return start;
}

std::expected<std::vector<TokenId>, EngineError> propose(DriverParts& parts, const decode::SpeculativeSettings& mode,
                                                         std::uint64_t width, const CycleStart& start) {
  auto& state = parts.context.state;
  const ProposalRequest request{start.target_token,
                                state.tokens,
                                parts.sampling.generated_ids,
                                parts.sampling.text,
                                parts.options,
                                parts.draft ? parts.draft->processors : parts.processors,
                                width,
                                parts.sampling.step_count,
                                start.last_hidden,
                                start.hidden_states};
  // With no proposer the cycle proposes nothing, and only the target's own next token is
  // committed.
  if (std::holds_alternative<decode::SpeculativeNone>(mode)) return std::vector<TokenId>();
  if (std::holds_alternative<decode::SpeculativeDraftModel>(mode)) {
    if (!parts.draft) return std::unexpected(msg("speculative decoding requested without a draft model"));
    if (!state.draft) return std::unexpected(msg("speculative session missing draft state"));
    // The draft's history is brought in line with the committed tokens before it proposes, in case
    // the previous cycle rejected some of its tokens.
    VANTRO_TRY(sync_engine_draft_history(parts.draft, state));
    DraftModelPart part{parts.draft->model, draft_participant(state), &parts.draft->rng};
    VANTRO_TRY_ASSIGN(auto proposal, draft_model_propose(part, request));
    return std::move(proposal.tokens);
  }
  if (std::holds_alternative<decode::MtpSettings>(mode)) {
    if (!parts.mtp) return std::unexpected(msg("MTP proposer state was not initialized"));
    VANTRO_TRY_ASSIGN(auto proposal, mtp_propose(parts.mtp->head, request));
    return std::move(proposal.tokens);
  }
  if (std::holds_alternative<decode::Eagle3HeadConfig>(mode)) {
    if (!parts.eagle3) return std::unexpected(msg("EAGLE-3 speculation requested without a loaded EAGLE-3 head"));
    VANTRO_TRY_ASSIGN(auto proposal, eagle3_propose(parts.eagle3->head, request));
    return std::move(proposal.tokens);
  }
  // The remaining alternative must be prompt lookup; its settings are validated each cycle, and
  // the index kept by the host is reused.
  const auto& lookup = std::get<decode::PromptLookupConfig>(mode);
  VANTRO_TRY_ASSIGN(const auto config, PromptLookupConfig::validate(lookup.ngram, lookup.max_tokens));
  return speculative::prompt_lookup_propose(decode::PromptLookupConfig{config.ngram, config.max_tokens}, request,
                                            parts.lookup_index)
      .tokens;
}

// The draft's history back in line with the committed tokens (draft-model mode only).
std::expected<void, EngineError> sync_draft(DriverParts& parts, const decode::SpeculativeSettings& mode) {
  // Only draft-model mode keeps separate draft history to realign.
  if (!std::holds_alternative<decode::SpeculativeDraftModel>(mode)) return {};
  return sync_engine_draft_history(parts.draft, parts.context.state);
}

// The engine's draft decoder state as the speculative decoder aligns it.
class EngineDraftParticipant final : public DraftParticipant {
 public:
  EngineDraftParticipant(DraftModel model, DraftState state) : model_(model), state_(state) {}
  std::vector<TokenId>& token_ids() override { return state_.tokens; }
  // A draft that does not keep KV reports length 0.
  std::uint64_t kv_len() const override { return state_.participant.uses_kv ? state_.kv_len : 0; }
  std::expected<void, EngineError> rewind_kv(std::uint64_t length) override {
    return rewind_workflow_kv(model_, state_, length, false);
  }

 private:
  DraftModel model_;
  DraftState state_;
};

// The position context back to the committed generated ids and text: the cycle's proposals
// dropped, what was committed since appended. Both only grow during a request; anything else
// starts over.
void sync_position_context(PositionContext& positions, const core::SamplingState& sampling) {
  // Example: ids_held 5 and 7 generated ids resize back to 5, dropping last cycle's appended
  // proposals, then append the 2 new ids.
  const auto& generated = sampling.generated_ids;
  // Generated ids and text only grow within a request, so a held count larger than them means a
  // new request and the context is rebuilt from zero.
  if (positions.ids_held > generated.size()) positions.ids_held = 0;
  positions.ids.resize(positions.ids_held);
  positions.ids.insert(positions.ids.end(), generated.begin() + static_cast<std::ptrdiff_t>(positions.ids_held),
                       generated.end());
  positions.ids_held = generated.size();
  const auto& text = sampling.text;
  if (positions.text_held > text.size()) positions.text_held = 0;
  positions.text.resize(positions.text_held);
  // Text is handled the same way, with byte counts in place of id counts.
  positions.text.append(text, positions.text_held);
  positions.text_held = text.size();
}

}  // namespace

std::vector<TokenId> prompt_lookup_propose(std::span<const TokenId> tokens, std::uint64_t ngram, std::uint64_t width) {
  const GenerateOptions options;
  const decode::ProcessorList none;
  // No generated ids, default options and no processors: the lookup matches only within the given
  // tokens, and width also caps the lookup's max tokens.
  const ProposalRequest request{std::nullopt, tokens, {}, {}, options, none, width, 0, std::nullopt, std::nullopt};
  return speculative::prompt_lookup_propose(decode::PromptLookupConfig{ngram, width}, request).tokens;
}

std::uint64_t speculative_block_width(const decode::SpeculativeSettings& mode, const GenerateOptions& options,
                                      std::uint64_t draft_length) {
  std::uint64_t width = 1;
  if (const auto* lookup = std::get_if<decode::PromptLookupConfig>(&mode)) {
    // Examples: prompt lookup with max_tokens 4 gives 4. A draft model takes the request's setting
    // else draft_length. MTP or EAGLE-3 configured for 3 gives 3 + 1 = 4.
    width = lookup->max_tokens;
  } else if (std::holds_alternative<decode::SpeculativeDraftModel>(mode)) {
    width = options.num_speculative_tokens.value_or(draft_length);
  } else if (const auto* mtp = std::get_if<decode::MtpSettings>(&mode)) {
    // A head's proposals open with the target's own greedy token, then its n drafts.
    width = base::saturating_add(options.num_speculative_tokens.value_or(mtp->num_speculative_tokens), 1);
  } else if (const auto* eagle3 = std::get_if<decode::Eagle3HeadConfig>(&mode)) {
    width = base::saturating_add(options.num_speculative_tokens.value_or(eagle3->num_speculative_tokens), 1);
  } else if (options.num_speculative_tokens) {
    width = *options.num_speculative_tokens;
  }
  // A configured width of 0 is raised to 1 so a cycle always has room for one token.
  return std::max<std::uint64_t>(width, 1);
}

std::expected<CycleOutcome, EngineError> run_speculative_decode(DriverParts parts,
                                                                const decode::SpeculativeSettings& mode) {
  return base::guard(values::engine_failure, [&]() -> std::expected<CycleOutcome, EngineError> {
    auto& sampling = parts.sampling;
    auto& state = parts.context.state;
    const auto& options = parts.options;
    const auto generated = sampling.generated_ids.size();
    const auto len0 = state.tokens.size();
    // Both budgets are checked before any target pass, so a request already at its limit finishes
    // without running the model.
    if (generated >= options.max_new_tokens) {
      VANTRO_TRY_ASSIGN(auto r, finished(parts, FinishReason{FinishReason::Kind::MaxTokens}));
      return CycleOutcome(std::move(r));
    }
    if (parts.limit && len0 >= *parts.limit) {
      VANTRO_TRY_ASSIGN(auto r, finished(parts, FinishReason{FinishReason::Kind::Length}));
      return CycleOutcome(std::move(r));
    }
    const auto k = parts.block_width;
    // Width is the block width capped by the remaining budget and context. Max 64 with 62
    // generated and k 5 gives 2; limit 100 with 99 tokens gives 1. The floor of 1 keeps every
    // cycle producing a token.
    std::uint64_t width = std::min<std::uint64_t>(options.max_new_tokens - generated, k);
    if (parts.limit) width = std::min<std::uint64_t>(width, *parts.limit > len0 ? *parts.limit - len0 : 0);
    if (width == 0) width = 1;

    core::ForwardTarget target{parts.context.session, parts.context.materialization, parts.context.kv_cache,
                               parts.context.sequence, state};
    // The heads propose from the target's pass over the pending token; the other modes propose
    // without it, so that pass and the verification of the proposals are one target run. A static
    // cache written from position 0 runs its feed as one batch that returns the last position's
    // logits only, so there the prompt runs on its own first.
    const bool heads = std::holds_alternative<decode::Eagle3HeadConfig>(mode) || std::holds_alternative<decode::MtpSettings>(mode);
    const bool batch_prefill = state.target.static_cache && state.cursor == 0;
    // One pass is used only without a head, a sliding window or a static-cache prefill; otherwise
    // a separate start-of-cycle pass supplies row 0 first.
    const bool one_pass = !heads && !state.target.sliding_window && !batch_prefill;
    // Each position's logits: the start-of-cycle row, then the verification rows where the run left them.
    std::vector<std::span<const float>> rows;
    CycleStart start;
    core::LogitRows verified;
    if (!one_pass) {
      VANTRO_TRY_ASSIGN(start, start_of_cycle(parts, mode, target));
      rows.push_back(start.row0);
    }
    VANTRO_TRY_ASSIGN(auto proposals, propose(parts, mode, width, start));
    // A proposer may return more than asked; extra tokens are dropped so verification stays within
    // budget.
    if (proposals.size() > width) proposals.resize(width);
    const auto n = proposals.size();
    ++parts.stats.cycles;
    parts.stats.proposed_tokens += n;

    state.tokens.insert(state.tokens.end(), proposals.begin(), proposals.end());
    if (one_pass || n > 0) {
      // In one pass the run covers the pending token plus n proposals, so n + 1 rows, row 0 being
      // the pending position. Otherwise it covers the n proposals after start.row0.
      VANTRO_TRY_ASSIGN(verified, core::forward_logit_rows(target, one_pass ? n + 1 : n));
      for (std::size_t r = 0; r < verified.size(); ++r) rows.push_back(verified[r]);
    }

    const auto& text_decoder = parts.tokenizer;
    // Position i sees the history plain decoding would: the committed tokens and proposals 0..i-1
    // (already appended to the participant's tokens).
    auto history_at = [&](std::uint64_t i) {
      // Example: with 10 committed tokens, position 2 sees 12 tokens, the committed ones plus
      // proposals 0 and 1.
      return std::span<const TokenId>(state.tokens.data(), std::min<std::size_t>(state.tokens.size(), len0 + i));
    };
    std::vector<decode::TokenLogprob> logprobs;
    // The target's token at position i, chosen as plain decoding chooses it: the decoder's greedy
    // arg-max of the row where it lies when nothing needs the row on the host, else the request's
    // chain on a copy of the row.
    const bool device_greedy = decode::select_sampling_path(parts.processors, options, state.target.runner != nullptr) ==
                               decode::SamplingPath::DeviceGreedy;
    std::vector<float> row_copy;
    auto target_token = [&](std::uint64_t i, const decode::SamplingContext& ctx) -> std::expected<TokenId, EngineError> {
      // The device-greedy path takes the arg-max directly and records no logprobs.
      if (device_greedy) return ort::argmax_row(rows[i]);
      row_copy.assign(rows[i].begin(), rows[i].end());
      VANTRO_TRY_ASSIGN(const auto t, decode::sample_token(row_copy, ctx, options, parts.processors, sampling.rng));
      // Logprobs are gathered per verified position and committed later, only for the tokens
      // actually kept.
      if (options.logprobs) logprobs.push_back(decode::token_logprobs(row_copy, t, *options.logprobs));
      return t;
    };
    std::uint64_t accepted = n;
    std::optional<TokenId> correction;
    PositionContext own_positions;
    // The host's persistent context is used when given; otherwise a fresh one, rebuilt from the
    // committed ids by the sync below, serves this cycle.
    auto& positions = parts.positions ? *parts.positions : own_positions;
    sync_position_context(positions, sampling);
    std::uint64_t appended = 0;  // proposals appended to the position context
    // Position i: the generated ids and proposals 0..i-1; their text is the committed text and the
    // proposals' pieces, as plain decoding would have built it.
    auto context_for = [&](std::uint64_t i) -> std::expected<decode::SamplingContext, EngineError> {
      for (; appended < i; ++appended) {
        const auto id = proposals[appended];
        positions.ids.push_back(id);
        // Ids are still appended; only the text, which no processor would read, is skipped.
        if (parts.processors.empty()) continue;  // nothing reads the text
        const auto piece = parts.tokenizer.decode_token_ids(std::span<const TokenId>(&id, 1));
        if (!piece) return std::unexpected(values::messages::detokenize_speculative_context(piece.error().display()));
        positions.text += *piece;
      }
      // The step index advances with i, so position i is sampled as plain decoding's step
      // step_count + i.
      return decode::SamplingContext{history_at(i), positions.ids, positions.text, sampling.step_count + i};
    };
    // The first position where the target's choice differs ends acceptance. Proposals [a, b, c]
    // with target choices a, x give accepted 1 and correction x, committing [a, x].
    for (std::uint64_t i = 0; i < n; ++i) {
      VANTRO_TRY_ASSIGN(const auto ctx, context_for(i));
      VANTRO_TRY_ASSIGN(const auto t, target_token(i, ctx));
      if (t != proposals[i]) {
        accepted = i;
        correction = t;
        break;
      }
    }
    if (n > 0) {
      parts.stats.accepted_tokens += accepted;
      if (accepted >= 2) ++parts.stats.multi_token_cycles;
    }

    std::vector<TokenId> commit(proposals.begin(), proposals.begin() + static_cast<std::ptrdiff_t>(accepted));
    // Trimmed only when everything was accepted, so the bonus token's logprob appended next lands
    // at index accepted, matching commit.
    if (logprobs.size() > accepted && !correction) logprobs.resize(accepted);
    // The target's KV and tokens go back to the accepted prefix before the correction or bonus is
    // appended in the commit loop.
    VANTRO_TRY(rewind_decoder_kv(parts, len0 + accepted));
    if (correction) {
      commit.push_back(*correction);
    } else if (generated + accepted < options.max_new_tokens && (!parts.limit || len0 + accepted < *parts.limit)) {
      VANTRO_TRY_ASSIGN(const auto ctx, context_for(n));
      // The bonus needs row n, the logits after the last proposal; a missing or empty row is an
      // error rather than an out-of-range read.
      if (rows.size() <= n || rows.back().empty()) {
        return std::unexpected(msg("target verification did not produce next-token logits"));
      }
      VANTRO_TRY_ASSIGN(const auto bonus, target_token(n, ctx));
      commit.push_back(bonus);
    }
    // The MTP head's own cache follows the accepted prefix.
    if (parts.mtp && std::holds_alternative<decode::MtpSettings>(mode)) {
      // The MTP head's own session is reset to the accepted count so its next proposals start from
      // the committed prefix.
      VANTRO_TRY(reset_draft_session(parts.mtp->head, accepted));
    }

    // Accepted proposals are already in the target's tokens; only the correction or bonus (j ≥
    // accepted) is pushed, and only while the context limit allows.
    for (std::size_t j = 0; j < commit.size(); ++j) {
      if (sampling.generated_ids.size() >= options.max_new_tokens) break;
      if (j >= accepted) {
        if (parts.limit && state.tokens.size() >= *parts.limit) break;
        state.tokens.push_back(commit[j]);
      }
      parts.context.scheduler.record_generated_token(parts.context.sequence);
      // The history passed in includes token j itself, as plain decoding's state would after
      // choosing it.
      const auto seen = history_at(j + 1);
      VANTRO_TRY_ASSIGN(auto finish, core::commit_selected_token(sampling, seen, commit[j], options,
                                                                 parts.processors, text_decoder, nullptr));
      if (sampling.logprob_records && j < logprobs.size()) sampling.logprob_records->push_back(logprobs[j]);
      // As plain decoding: the token that fills the context ends the request with `length`, even
      // when it is also the last of the budget.
      if (!finish && parts.limit && len0 + j + 1 >= *parts.limit) finish = FinishReason{FinishReason::Kind::Length};
      if (finish) {
        // Tokens past the finishing one were never committed: the participant ends with it.
        VANTRO_TRY(rewind_decoder_kv(parts, len0 + j + 1));
        VANTRO_TRY(sync_draft(parts, mode));
        VANTRO_TRY_ASSIGN(auto r, finished(parts, *finish));
        return CycleOutcome(std::move(r));
      }
    }
    VANTRO_TRY(sync_draft(parts, mode));
    // A cycle that committed nothing is an error, so a caller looping on Continue cannot spin
    // forever.
    if (sampling.generated_ids.size() > generated) return CycleOutcome(Continue{});
    return std::unexpected(msg("speculative decoding made no progress"));
  });
}

std::expected<void, EngineError> sync_engine_draft_history(DraftParts* draft, core::DecoderState& state) {
  if (!draft || !state.draft) return {};
  const std::span<const TokenId> committed = state.tokens;
  const auto& held = state.draft_tokens;
  const auto shorter = std::min(held.size(), committed.size());
  std::size_t common = 0;
  while (common < shorter && held[common] == committed[common]) ++common;
  EngineDraftParticipant participant(draft->model, draft_participant(state));
  SpeculativeDecoder decoder(DraftModelDecoder{&participant, &draft->rng});
  // The draft is rewound to that common prefix and aligned to the committed tokens; its recorded
  // history then becomes the committed tokens.
  VANTRO_TRY(decoder.rewind_to_tokens(committed, common));
  state.draft_tokens.assign(committed.begin(), committed.end());
  return {};
}

SpeculativeDecodeHost::SpeculativeDecodeHost(DriverParts parts, const decode::SpeculativeSettings& mode)
    : parts_(parts),
      mode_(mode),
      handler_(SpeculativeBlockSource{
          [this]() -> std::expected<BlockCycleOutcome, EngineError> {
            // Each cycle gets a copy of the parts pointing at the host's own position context and
            // lookup index, so those carry over from cycle to cycle. The lambdas capture this, so
            // the host must stay at its address while the handler is used.
            auto cycle = parts_;
            cycle.positions = &positions_;
            cycle.lookup_index = &lookup_index_;
            VANTRO_TRY_ASSIGN(auto outcome, run_speculative_decode(cycle, mode_));
            if (auto* result = std::get_if<GenerateResult>(&outcome)) return BlockCycleOutcome(std::move(*result));
            return BlockCycleOutcome(BlockContinue{});
          },
          [this] { return std::span<const TokenId>(parts_.context.state.tokens); },
          [this] { return std::span<const TokenId>(parts_.sampling.generated_ids); }}) {}

const GenerateResult* SpeculativeDecodeHost::result() const {
  const auto& outcome = handler_.outcome();
  // Null until some cycle has finished with a result.
  return outcome ? std::get_if<GenerateResult>(&*outcome) : nullptr;
}

std::expected<GenerateResult, EngineError> generate_speculative_block(workflow::WorkflowPipeline& pipeline,
                                                                      SpeculativeDecodeHost& host,
                                                                      const lexmint::Tokenizer* tokenizer,
                                                                      std::span<const TokenId> prompt) {
  return base::guard(values::engine_failure, [&]() -> std::expected<GenerateResult, EngineError> {
    const auto& parts = host.parts();
    VANTRO_TRY_ASSIGN(auto block, workflow::reauthor_generation_loop(pipeline, metadata::GenerationLoopVariant::SpeculativeBlock));
    GenerateOptions options = parts.options;
    // The block runs as a new pass over the given prompt ids with a copy of the request's options;
    // the host supplies the tokens through its cycles.
    auto context = workflow::new_pass_context(
        workflow::WorkflowRequest{workflow::PromptTokenIds{std::vector<TokenId>(prompt.begin(), prompt.end())},
                                  std::move(options), std::nullopt});
    VANTRO_TRY_ASSIGN(auto drive, turns::prepare_per_token_drive(*block, std::move(context), host.implemented_contracts(), &host));
    // Steps until the drive reports nothing more, after which the drive's token stream must equal
    // the host's generated ids.
    while (true) {
      VANTRO_TRY_ASSIGN(const bool more, turns::step_per_token_drive(drive, *block, &host));
      if (!more) break;
    }
    VANTRO_TRY(turns::check_token_stream_identity(*block, drive, parts.sampling.generated_ids));
    if (const auto* result = host.result()) return *result;
    // A loop that ended with no finished cycle is treated as max tokens, with the JSON-constraint
    // check applied first as a normal finish would.
    if (auto complete = decode::check_json_constraint_complete(parts.options, parts.sampling.text, FinishReason::Kind::MaxTokens);
        !complete) {
      return std::unexpected(EngineError(std::move(complete.error())));
    }
    return turn::detokenize_workflow_tokens(tokenizer, parts.sampling.generated_ids,
                                            FinishReason{FinishReason::Kind::MaxTokens},
                                            parts.sampling.prefix_cache_hit_len);
  });
}

}  // namespace vantro::engine::speculative
