/*
 * Runs one decoder turn on a decoder session: it validates the options, adds the EOS ids, encodes
 * the prompt, builds the logits processors (constraints included), admits the turn to the
 * scheduler and takes the session's state for the turn. The prompt prefix is then reused from
 * recorded prompts, prefix-cache pages or connector chunks, and tokens are generated either by a
 * speculative block or by the plain decode-core loop. On failure the atomic turn is aborted to its
 * baseline through RequestTurnEngine. On success the participant commits, the turn's KV is
 * published, and the stream is replayed. open_decoder_session and end_decoder_session create and
 * drop sessions, and run_request_turn wraps both around a single turn.
 */
#include "decoder_turn.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "pipeline/values/engine_failure.hpp"
#include "pipeline/values/messages.hpp"
#include "engine/decode_core/scoped_span.hpp"
#include "engine/constraint/grammar_constraint.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/turn_transaction.hpp"
#include "speculative_driver.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/engine/decode/chain.hpp"
#include "vantro/ort/tokenizer_ops.hpp"

namespace vantro::engine::turn {
namespace {

namespace diag = vantro::diag;
// The diagnostics target named by this file's warnings.
constexpr std::string_view kTarget = "vantro_engine::engine::generate";
constexpr std::string_view kNoTokenizer = "this package declares no tokenizer, so it cannot tokenize or decode text";

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// Any value outside the listed cases is labelled "grammar".
std::string_view constraint_kind_label(decode::GenerateConstraint::Kind kind) {
  switch (kind) {
    case decode::GenerateConstraint::Kind::Json: return "JSON";
    case decode::GenerateConstraint::Kind::JsonSchema: return "JSON schema";
    case decode::GenerateConstraint::Kind::Regex: return "regex";
    case decode::GenerateConstraint::Kind::Lark: return "Lark grammar";
  }
  return "grammar";
}

// Forwards each generated token of a sequence to the engine's scheduler, so the scheduler's count
// for that sequence moves with the decode core.
class SchedulerAccount final : public core::TokenScheduler {
 public:
  explicit SchedulerAccount(scheduler::Scheduler& scheduler) : scheduler_(scheduler) {}
  void record_generated_token(core::SequenceId seq) override { scheduler_.record_generated_token(seq); }

 private:
  scheduler::Scheduler& scheduler_;
};

// The decoder turn's runtime participant: nothing is staged outside the decoder state, so aborting
// it restores nothing more; it is committed or aborted once.
class DecoderOnlyTransaction final : public core::TurnTransaction {
 public:
  explicit DecoderOnlyTransaction(std::uint64_t turn) : id_{turn} {}
  // Does not check the status, and returns an empty string because nothing outside the decoder
  // state has to be restored.
  std::expected<std::string, EngineError> abort_to_baseline() override {
    status_ = workflow::TurnStatus::Aborted;
    return std::string();
  }
  // A second commit, or a commit after an abort, fails with a turn-resolution error carrying the
  // turn id.
  std::expected<void, EngineError> commit() {
    if (status_ != workflow::TurnStatus::Open) {
      return std::unexpected(workflow::turn_resolution_error(id_, status_, "commit runtime participant"));
    }
    status_ = workflow::TurnStatus::Committed;
    return {};
  }

 private:
  TurnTransactionId id_;
  workflow::TurnStatus status_ = workflow::TurnStatus::Open;
};

// What an abort restores: the participants' KV, history and cursor, and their paged sequences. A
// mirrored target is reloaded from its pages at the baseline; a generic step without pages keeps no
// partial KV, so the next forward pass replays the history.
class RequestTurnEngine final : public core::TurnEngine {
 public:
  // A null draft_cache means the turn has no draft participant; mirrored is null unless the target
  // is mirrored into pages.
  RequestTurnEngine(kv::PagedKvCache& cache, core::SequenceId sequence, const kv_bridge::MaterializationConfig* mirrored,
                    kv::PagedKvCache* draft_cache, core::SequenceId draft_sequence)
      : cache_(cache),
        sequence_(sequence),
        mirrored_(mirrored),
        draft_cache_(draft_cache),
        draft_sequence_(draft_sequence) {}
  bool has_target_session() const override { return true; }
  bool has_draft_session() const override { return draft_cache_ != nullptr; }
  std::expected<void, EngineError> rewind_kv_participant(bool draft, core::DecoderState& state, std::uint64_t cursor,
                                                         std::vector<TokenId> tokens,
                                                         const core::ParticipantSnapshot& snapshot) override {
    // Asking to rewind the draft fails when either the draft cache or the state's draft
    // participant is missing.
    if (draft && (!draft_cache_ || !state.draft)) return std::unexpected(msg("speculative session missing draft state"));
    // The draft is never mirrored, so only the target can be reloaded from pages.
    const auto* config = draft ? nullptr : mirrored_;
    const auto& p = draft ? *state.draft : state.target;
    // A participant with its own runner, or a mirrored target, rewinds to the cursor. Otherwise it
    // rewinds to 0 so that the next pass replays the history: cursor 12 on an unmirrored generic
    // step gives 0.
    const auto target = p.runner || config ? cursor : 0;
    // Participant index 0 is the target and 1 is the draft, and each rewinds on its own cache and
    // sequence.
    return kv_bridge::rewind_kv_participant(
        draft ? *draft_cache_ : cache_,
        kv_bridge::KvParticipant{draft ? 1u : 0u,
                                 kv_bridge::RewindSubject{state, draft ? draft_sequence_ : sequence_, draft},
                                 std::move(tokens), target, config, &snapshot});
  }
  // The counters handed over at abort are dropped by this engine.
  void set_speculative_counters(const core::SpeculativeCounters&) override {}
  void set_connector_counters(const core::ConnectorCounters&) override {}

 private:
  kv::PagedKvCache& cache_;
  core::SequenceId sequence_;
  const kv_bridge::MaterializationConfig* mirrored_;
  kv::PagedKvCache* draft_cache_;
  core::SequenceId draft_sequence_;
};

// A state with a KV binding of its own (a decode runner, the static-cache form included) keeps its
// KV in its own buffers.
bool own_kv_buffers(const core::DecoderState& state) { return state.target.runner != nullptr; }

// Its KV can be exported to and imported from a connector: a runner in the rebinding form.
bool exportable_kv(const TurnParts& parts, const core::DecoderState& state) {
  // Only the PastPresent path without a shared buffer counts, with a runner that is not a static
  // cache.
  const auto* pp = std::get_if<core::DecodePath::PastPresent>(&parts.path.form);
  return state.target.runner && !state.target.static_cache && pp && !pp->shared_buffer;
}

// All five must hold: a connector, active, configured, KV ports to map names through, and
// exportable runner KV.
bool connector_applies(const TurnParts& parts, const core::DecoderState& state) {
  return parts.connector && parts.connector->active() && parts.connector_configured && parts.materialization &&
         exportable_kv(parts, state);
}

// The prefix cache and the connector key sequences by 32-bit words.
std::vector<std::uint32_t> token_words(std::span<const TokenId> tokens) {
  return std::vector<std::uint32_t>(tokens.begin(), tokens.end());
}


// A token prompt is passed through as it is, even without a tokenizer; only a text prompt needs
// one.
std::expected<std::vector<TokenId>, EngineError> encode_decoder_prompt(const lexmint::Tokenizer* tokenizer,
                                                                       const PromptInput& prompt) {
  if (const auto* tokens = std::get_if<PromptTokens>(&prompt)) return tokens->ids;
  if (!tokenizer) return std::unexpected(msg(std::string(kNoTokenizer)));
  return turn::encode_prompt(*tokenizer, std::get<PromptText>(prompt).text);
}

// The request's max_context wins over the package's maximum sequence length; with neither set
// there is no limit.
std::optional<std::uint64_t> turn_context_limit(const TurnParts& parts, const GenerateOptions& options) {
  if (options.max_context) return options.max_context;
  return parts.max_sequence_length;
}

// Fetches connector chunks for a fresh rebinding state and imports them as its KV; the imported
// token count (0: nothing imported).
std::expected<std::uint64_t, EngineError> import_connector_prefix(TurnParts& parts, core::DecoderState& state,
                                                                  core::SequenceId sequence,
                                                                  std::span<const TokenId> prompt) {
  // The prompt is non-empty here because run_decoder_turn rejects empty prompts before any prefix
  // reuse.
  const auto ids = token_words(prompt);
  auto extension = parts.connector->extend_prefix(sequence, ids, 0, ids.size() - 1);
  auto& chunks = extension.chunks;
  std::uint64_t sum = 0;
  for (const auto& c : chunks) sum += c.num_tokens;
  // Trailing chunks are dropped until the imported total is below the prompt length, so at least
  // one prompt token is left for the forward pass. A 10-token prompt with chunks 4+4+2 keeps 8;
  // with chunks 4+6 it keeps 4.
  while (!chunks.empty() && sum >= prompt.size()) {
    sum -= chunks.back().num_tokens;
    chunks.pop_back();
  }
  // With nothing left to import, the state is left untouched and 0 is returned.
  if (chunks.empty() || sum == 0) return 0;
  std::vector<kv_bridge::FetchedChunk> fetched;
  fetched.reserve(chunks.size());
  // fetched points into the chunks' payloads, so the chunks must outlive the import below.
  for (const auto& c : chunks) fetched.push_back({&c.payload, c.start});
  VANTRO_TRY_ASSIGN(auto past, kv_bridge::import_fetched_kv_payload(parts.materialization->inputs,
                                                                    parts.materialization->pairs, fetched, sum));
  VANTRO_TRY(core::import_zero_copy_kv(state.target, sum, std::move(past)));
  // The paged sequence grows by the same count so that its length matches the imported KV.
  if (auto grown = parts.kv_cache.append_tokens(sequence, sum); !grown) {
    return std::unexpected(EngineError(std::move(grown.error())));
  }
  // kv_len and the cursor move past the imported tokens, so decoding resumes after them.
  state.target.kv_len = sum;
  state.cursor = sum;
  return sum;
}

// Appends the prompt to the history and returns how many prompt tokens need no computing: a
// recorded-prompt match for a state with its own KV buffers, the prefix cache's match for a state
// mirrored into pages (whose pages are attached and loaded as past KV), or connector chunks imported
// into a fresh rebinding state.
std::expected<std::uint64_t, EngineError> reuse_prompt_prefix(TurnParts& parts, core::KvSequences& sequences,
                                                              core::DecoderState& state, core::SequenceId sequence,
                                                              bool mirroring, std::span<const TokenId> prompt) {
  // base is the history already computed in earlier turns of a persistent session. It counts only
  // for a state that keeps its KV, and is capped by the history length in case the cursor runs
  // past it.
  std::uint64_t base = 0;
  if (own_kv_buffers(state) || mirroring) base = std::min<std::uint64_t>(state.tokens.size(), state.cursor);
  std::uint64_t match = 0;
  // A session with history just appends; no recorded or cached prefix is looked up for it.
  if (!state.tokens.empty()) {
    state.tokens.insert(state.tokens.end(), prompt.begin(), prompt.end());
  } else if (own_kv_buffers(state)) {
    // A fresh state with its own buffers takes its longest common prefix with the recorded
    // prompts.
    match = recorded_prefix_match(parts.recorded_prompts, prompt);
    state.tokens.assign(prompt.begin(), prompt.end());
  } else if (mirroring && parts.prefixes) {
    // When the loop-state inputs block prefix reuse, the match stays 0, but the history is still
    // set to the prompt.
    if (!parts.fixed_state_blocks_prefix) {
      VANTRO_TRY_ASSIGN(match, kv_bridge::attach_cached_prefix(parts.kv_cache, sequences, *parts.prefixes,
                                                               *parts.materialization, state, sequence,
                                                               token_words(prompt)));
    }
    state.tokens.assign(prompt.begin(), prompt.end());
  } else {
    // A fresh generic state without mirrored pages: the history was empty, so this simply sets it
    // to the prompt.
    state.tokens.insert(state.tokens.end(), prompt.begin(), prompt.end());
  }
  // The larger of the carried-over history and the prefix match counts as reused.
  auto count = std::max(base, match);
  // Connector import is tried only for a fresh state with nothing reused at all.
  if (count == 0 && state.cursor == 0 && connector_applies(parts, state)) {
    VANTRO_TRY_ASSIGN(const auto imported, import_connector_prefix(parts, state, sequence, prompt));
    count = std::max(count, imported);
  }
  // The probe is reported whenever the connector is active, even if connector_applies is false,
  // with the count reused so far.
  if (parts.connector && parts.connector->active()) {
    parts.connector->probe_prefix(sequence, token_words(prompt), count);
  }
  return count;
}

// Completes the mirrored KV of the generated tokens, so that the whole history can be published.
std::expected<void, EngineError> mirror_generated_kv(core::DecodeContext& context,
                                                     std::optional<std::uint64_t> limit) {
  // Does nothing unless the target is mirrored, the history is within the limit and tokens remain
  // past the cursor.
  auto& state = context.state;
  if (!context.materialization) return {};
  if (limit && *limit < state.tokens.size()) return {};
  if (state.cursor >= state.tokens.size()) return {};
  core::ForwardTarget target{context.session, context.materialization, context.kv_cache, context.sequence, state};
  // Running the pending tokens forward writes their KV into the pages; the logits it produces are
  // not used.
  VANTRO_TRY(core::forward_to_host_logits(target));
  return {};
}

// The turn's KV stored to the connector (failures are warnings), then the prompt and the history
// recorded (own KV buffers) or their mirrored pages published to the prefix cache.
std::expected<void, EngineError> publish_turn_kv(TurnParts& parts, const core::DecoderState& state,
                                                 core::SequenceId sequence, bool mirroring, std::uint64_t prompt_len) {
  // Every connector failure below ends the lambda early with a warning, so storing to the
  // connector never fails the turn.
  if (connector_applies(parts, state)) {
    [&] {
      auto exported = core::export_zero_copy_kv(state.target);
      if (!exported) {
        diag::warn(kTarget, "runner KV export failed; not storing to connector",
                   {{"error", exported.error().to_string()}});
        return;
      }
      const auto& pairs = parts.materialization->pairs;
      // The runner names its KV by past input; the layers are collected by present output.
      std::vector<kv_bridge::NamedTensor> named;
      // An exported tensor whose past name matches no layer contributes nothing to named.
      for (const auto& [name, tensor] : *exported) {
        for (const auto& l : pairs.layers) {
          if (name == l.past_key.name) named.emplace_back(l.present_key.name, &tensor);
          if (name == l.past_value.name) named.emplace_back(l.present_value.name, &tensor);
        }
      }
      auto layers = kv_bridge::collect_exported_kv_layers(pairs.layers, named);
      if (!layers) {
        diag::warn(kTarget, "collecting exported runner KV failed; not storing",
                   {{"error", layers.error().to_string()}});
        return;
      }
      const auto ids = token_words(state.tokens);
      // The whole history is offered, with the cursor as the number of tokens whose KV was
      // computed.
      parts.connector->store_chunks(sequence, ids, ids.size(), state.cursor, *layers,
                                    kv_bridge::KvGeometry{pairs.num_kv_heads, pairs.head_dim});
    }();
  }
  // held is the number of history tokens whose KV has been computed.
  const auto held = state.cursor;
  if (own_kv_buffers(state)) {
    // The prompt is recorded only once its KV has been computed in full. With a 5-token prompt, a
    // 9-token history and cursor 8, the prompt is recorded but the history is not.
    if (prompt_len != 0 && held >= prompt_len) {
      record_prompt(parts.recorded_prompts, std::span<const TokenId>(state.tokens.data(), prompt_len));
    }
    if (held == state.tokens.size()) record_prompt(parts.recorded_prompts, state.tokens);
    return {};
  }
  // Without mirrored pages, a prefix cache or any computed KV there is nothing to publish.
  if (!mirroring || !parts.prefixes || held == 0) return {};
  if (held >= prompt_len) {
    // The prompt's pages are published first, so a later prompt sharing only the prompt can still
    // match.
    VANTRO_TRY(publish_prefix_pages(parts.kv_cache, *parts.prefixes, sequence,
                                    std::span<const TokenId>(state.tokens.data(), prompt_len)));
  }
  if (held == state.tokens.size()) {
    VANTRO_TRY(publish_prefix_pages(parts.kv_cache, *parts.prefixes, sequence, state.tokens));
  }
  return {};
}

}  // namespace

// Compares paths lexically without touching the filesystem. Each path is split on '/', with empty
// parts dropped and "." dropped except as the first part: "a//./b/" matches "a/b", but "./a" does
// not match "a". ".." and symlinks are not resolved.
bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    const std::string text = p.string();
    if (!text.empty() && text.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < text.size()) {
      const auto next = text.find('/', i);
      const auto end = next == std::string::npos ? text.size() : next;
      std::string part = text.substr(i, end - i);
      if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
      i = end + 1;
    }
    return out;
  };
  return components(a) == components(b);
}

namespace {

// Two MTP settings name the same head when every file path matches lexically and every size and
// option is equal.
bool same_mtp_head(const decode::MtpSettings& a, const decode::MtpSettings& b) {
  return paths_refer_to_same_file(a.head_model, b.head_model) &&
         paths_refer_to_same_file(a.embedding_weights, b.embedding_weights) &&
         paths_refer_to_same_file(a.lm_head_weights, b.lm_head_weights) &&
         a.target_hidden_output == b.target_hidden_output && a.vocab_size == b.vocab_size &&
         a.hidden_size == b.hidden_size && a.num_speculative_tokens == b.num_speculative_tokens &&
         a.proposal_local == b.proposal_local;
}

bool same_eagle3_head(const decode::Eagle3HeadConfig& a, const decode::Eagle3HeadConfig& b) {
  // The vocabulary maps match when both are absent, or both are present and name the same path.
  const bool maps = a.vocab_map.has_value() == b.vocab_map.has_value() &&
                    (!a.vocab_map || paths_refer_to_same_file(*a.vocab_map, *b.vocab_map));
  return paths_refer_to_same_file(a.head_model, b.head_model) && a.target_hidden_outputs == b.target_hidden_outputs &&
         paths_refer_to_same_file(a.embedding_weights, b.embedding_weights) && maps && a.vocab_size == b.vocab_size &&
         a.hidden_size == b.hidden_size && a.num_speculative_tokens == b.num_speculative_tokens &&
         a.proposal_local == b.proposal_local;
}

}  // namespace

// Speculation runs only if the requested mode, or the default one, has what it needs loaded.
bool requested_speculation_loaded(const TurnParts& parts, const GenerateOptions& options) {
  const auto& settings = options.speculative ? *options.speculative : parts.default_speculative;
  bool loaded = false;
  if (const auto* lookup = std::get_if<decode::PromptLookupConfig>(&settings)) {
    // Prompt lookup needs nothing loaded, only a nonzero n-gram length and a nonzero token count.
    loaded = lookup->ngram != 0 && lookup->max_tokens != 0;
  } else if (std::holds_alternative<decode::SpeculativeDraftModel>(settings)) {
    loaded = parts.draft != nullptr;
  } else if (const auto* mtp = std::get_if<decode::MtpSettings>(&settings)) {
    // The engine's default settings describe the head it loaded.
    const auto* held = std::get_if<decode::MtpSettings>(&parts.default_speculative);
    // A requested head matches only if it equals the head described by the defaults, which is the
    // one loaded.
    loaded = parts.mtp_head && held && same_mtp_head(*mtp, *held);
  } else if (const auto* eagle3 = std::get_if<decode::Eagle3HeadConfig>(&settings)) {
    const auto* held = std::get_if<decode::Eagle3HeadConfig>(&parts.default_speculative);
    loaded = parts.eagle3_head && held && same_eagle3_head(*eagle3, *held);
  }
  // On top of that, the request must have no constraint, decode::samples must be false, and there
  // must be a pipeline.
  return loaded && !options.constraint && !decode::samples(options) && parts.pipeline != nullptr;
}

namespace {

// The plain road: the pipeline's generation loop with the decode core as its host.
std::expected<GenerateResult, EngineError> generate_with_decode_core(TurnParts& parts, core::DecodeContext& context,
                                                                     core::SamplingState& sampling,
                                                                     std::span<const TokenId> prompt,
                                                                     const GenerateOptions& options,
                                                                     const decode::ProcessorList& processors,
                                                                     std::optional<std::uint64_t> limit,
                                                                     workflow::StagedToolProtocol* tools) {
  // The decode core needs the pipeline's generation loop; an engine without one fails here.
  if (!parts.pipeline) return std::unexpected(msg("ORT backend must own a decoder session"));
  const values::TokenizerTextDecoder text(*parts.tokenizer);
  return core::generate_with_decode_core(*parts.pipeline, context, sampling, prompt,
                                         core::DecoderRequest{limit, options, processors, text}, tools, std::nullopt);
}

// Streams the finished result after generation, one event per token with its text piece. Only the
// last event carries the finish reason, a callback error stops the replay, and an empty result
// sends nothing.
std::expected<void, EngineError> replay_stream(const lexmint::Tokenizer* tokenizer, const TokenCallback& stream,
                                               const GenerateResult& result) {
  if (!tokenizer) return std::unexpected(msg(std::string(kNoTokenizer)));
  const values::TokenizerTextDecoder text(*tokenizer);
  VANTRO_TRY_ASSIGN(const auto pieces, values::text_pieces(text, result.token_ids));
  for (std::size_t i = 0; i < result.token_ids.size(); ++i) {
    const auto id = result.token_ids[i];
    const bool last = i + 1 == result.token_ids.size();
    VANTRO_TRY(stream(StreamEvent{pieces[i], id, last ? std::optional<FinishReason>(result.finish_reason) : std::nullopt}));
  }
  return {};
}

}  // namespace

std::expected<std::vector<TokenId>, EngineError> encode_prompt(const lexmint::Tokenizer& tokenizer,
                                                               std::string_view text) {
  VANTRO_TRY_ASSIGN(auto ids, ort::encode_prompt(tokenizer, text));
  return std::vector<TokenId>(ids.begin(), ids.end());
}

// A prompt equal to one already held is not added again. Once 64 are held, the oldest is dropped
// before the new one is appended.
void record_prompt(std::deque<std::vector<TokenId>>& recorded, std::span<const TokenId> prompt) {
  for (const auto& r : recorded) {
    if (std::ranges::equal(r, prompt)) return;
  }
  if (recorded.size() >= kRecordedPromptLimit) recorded.pop_front();
  recorded.emplace_back(prompt.begin(), prompt.end());
}

// The longest common prefix with any recorded prompt: recorded [1,2,3,4] with prompt [1,2,9] gives
// 2, and no recorded prompts gives 0.
std::uint64_t recorded_prefix_match(const std::deque<std::vector<TokenId>>& recorded, std::span<const TokenId> prompt) {
  std::uint64_t best = 0;
  for (const auto& r : recorded) {
    const auto n = std::min(r.size(), prompt.size());
    std::uint64_t i = 0;
    while (i < n && r[i] == prompt[i]) ++i;
    best = std::max(best, i);
  }
  return best;
}

std::expected<void, EngineError> publish_prefix_pages(kv::PagedKvCache& cache, kv::PrefixCache& prefixes,
                                                      core::SequenceId sequence, std::span<const TokenId> tokens) {
  if (tokens.empty()) return {};
  const auto ids = token_words(tokens);
  // Nothing is published when the prefix cache already matches the whole token run.
  if (prefixes.peek(ids).matched >= ids.size()) return {};
  const auto page_size = cache.page_size();
  // Whole pages, rounded up: 10 tokens with page size 4 need 3 pages.
  const auto needed = ids.size() / page_size + (ids.size() % page_size != 0 ? 1 : 0);
  const auto* held = cache.table().sequence(sequence);
  if (!held) return std::unexpected(msg(fmt::format("sequence {} not found", sequence)));
  // A slid window no longer holds the first tokens in its first pages.
  if (held->retained_start != 0 || held->sink_len != 0) return {};
  if (held->pages.size() < needed) {
    return std::unexpected(msg(fmt::format(
        "What: cannot collect {} KV page(s) covering {} token(s) for sequence {}; it holds only {}. Why: the sequence "
        "was not mirrored to that length, so publishing it would claim KV that was never written. Fix: publish only "
        "the mirrored prefix, or raise the KV page budget so mirroring can keep up.",
        needed, ids.size(), sequence, held->pages.size())));
  }
  // Only the first needed pages of the sequence are published, keyed by the tokens.
  prefixes.publish(ids, std::span<const std::uint32_t>(held->pages).first(needed), cache.table());
  return {};
}

std::expected<GenerateResult, EngineError> detokenize_workflow_tokens(const lexmint::Tokenizer* tokenizer,
                                                                      std::vector<TokenId> ids, FinishReason finish,
                                                                      std::uint64_t prefix_cache_hit_len) {
  if (!tokenizer) return std::unexpected(msg(std::string(kNoTokenizer)));
  // The text is decoded from all of the given ids.
  auto text = ort::decode_token_ids(*tokenizer, ids);
  if (!text) {
    return std::unexpected(
        msg(fmt::format("Failed to detokenize generated tokens: {}", EngineError(std::move(text.error())).to_string())));
  }
  GenerateResult result;
  result.finish_reason = finish;
  result.text = std::move(*text);
  result.token_ids = std::move(ids);
  result.prefix_cache_hit_len = prefix_cache_hit_len;
  return result;
}

std::expected<std::uint64_t, EngineError> open_decoder_session(TurnParts& parts) {
  if (!parts.sessions) return std::unexpected(msg("ORT decoder session is unavailable"));
  auto state = std::make_unique<core::DecoderState>();
  // The draft heads read the target's hidden states, which only the general form keeps.
  const bool head_speculation = std::holds_alternative<decode::MtpSettings>(parts.default_speculative) ||
                                std::holds_alternative<decode::Eagle3HeadConfig>(parts.default_speculative);
  // With head speculation the target is built as a general participant that keeps hidden states;
  // otherwise the static-cache form is offered through open_static_cache.
  if (head_speculation) {
    VANTRO_TRY_ASSIGN(state->target, core::build_decoder_participant(parts.session, parts.path, parts.ports,
                                                                     parts.ports.positions, parts.host_ram_budget,
                                                                     parts.open_runner));
  } else {
    VANTRO_TRY_ASSIGN(state->target, core::build_static_cache_decode_state(
                                         parts.session, parts.path, parts.ports, parts.ports.positions,
                                         parts.host_ram_budget, parts.open_static_cache, parts.open_runner));
  }
  if (parts.draft) {
    // The draft always runs the generic path with no runner factory, on its own KV sequence.
    VANTRO_TRY_ASSIGN(state->draft, core::build_decoder_participant(*parts.draft->session,
                                                                    core::DecodePath{core::DecodePath::Generic{}},
                                                                    parts.draft->ports, parts.draft->ports.positions,
                                                                    parts.host_ram_budget, nullptr));
    state->draft_sequence = parts.draft->kv_cache->create_sequence();
  }
  // The target's KV sequence is created only after both participants are built, and its id becomes
  // the session id.
  const auto id = parts.kv_cache.create_sequence();
  (*parts.sessions)[id].state = std::move(state);
  return id;
}

std::expected<void, EngineError> end_decoder_session(TurnParts& parts, std::uint64_t session) {
  // An unknown id fails the lookup.
  VANTRO_TRY_ASSIGN(const auto it, pipeline_generation::generate_with_pipeline_session_lookup(parts.sessions, session));
  // The draft sequence is dropped only if the state is present; a session whose state a turn holds
  // has a null state here.
  if (parts.draft && it->second.state && it->second.state->draft) {
    parts.draft->kv_cache->drop_sequence(it->second.state->draft_sequence);
  }
  parts.sessions->erase(it);
  parts.kv_cache.drop_sequence(session);
  return {};
}

std::expected<GenerateResult, EngineError> run_request_turn(TurnParts& parts, GenerateRequest request,
                                                            const TurnCall& call) {
  // The session is ended whether or not the turn succeeds.
  VANTRO_TRY_ASSIGN(const auto session, open_decoder_session(parts));
  auto result = run_decoder_turn(parts, session, std::move(request), call);
  auto ended = end_decoder_session(parts, session);
  // A turn error comes first; an error from ending the session is reported only when the turn
  // succeeded.
  if (result && !ended) return std::unexpected(std::move(ended.error()));
  return result;
}

std::expected<GenerateResult, EngineError> run_decoder_turn(TurnParts& parts, std::uint64_t session,
                                                            GenerateRequest request, const TurnCall& call) {
  VANTRO_TRY(decode::validate_generation_params(request.options));
  GenerateOptions options = request.options;
  {
    // Parts without metadata read their EOS ids against an empty document, which leaves only the
    // model directory's ids.
    static const metadata::InferenceMetadata no_document;
    VANTRO_TRY_ASSIGN(const auto eos, pipeline_generation::request_eos_token_ids(
                                          parts.metadata ? *parts.metadata : no_document, parts.model_dir_eos_ids));
    decode::add_eos_token_ids(options, eos);
  }
  VANTRO_TRY_ASSIGN(const auto prompt, encode_decoder_prompt(parts.tokenizer, request.prompt));
  // A prompt that encodes to no tokens is refused before any session or scheduler work.
  if (prompt.empty()) return std::unexpected(msg("prompt must contain at least one token"));
  // The session's existence is checked before any constraint or scheduler work is done.
  VANTRO_TRY(pipeline_generation::generate_with_pipeline_session_lookup(parts.sessions, session));
  auto limit = turn_context_limit(parts, options);
  // Built before the tokenizer check so that a constrained request names what it lacks.
  constraint::ConstraintInputs constraint_inputs;
  if (options.constraint) constraint::prepare_constraint_inputs(parts.tokenizer, parts.constraint_contexts, constraint_inputs);
  auto built = decode::build_logits_processors(options, constraint_inputs.chain);
  if (!built) {
    // A constraint setup failure is given context naming the constraint kind, but only when there
    // is a tokenizer; without one the missing tokenizer is reported below.
    const bool setup = built.error().kind == decode::DecodeError::Kind::ConstraintSetup;
    EngineError error(std::move(built.error()));
    if (setup && options.constraint && parts.tokenizer) {
      return std::unexpected(std::move(error).with_context(
          fmt::format("cannot use the {} constraint", constraint_kind_label(options.constraint->kind))));
    }
    return std::unexpected(std::move(error));
  }
  auto processors = std::move(*built);
  if (!parts.tokenizer) return std::unexpected(msg(std::string(kNoTokenizer)));

  VANTRO_TRY_ASSIGN(const auto admission, pipeline_generation::admit_to_scheduler(parts.scheduler, session, prompt.size(),
                                                                                 options.max_new_tokens, true));
  // Declared right after admission, so its destructor runs on every later return path.
  const FinishOnExit finish_on_exit(parts.scheduler, session);
  if (call.observer) call.observer->on_admitted(admission);

  // The session's state is the turn's until the turn ends, then goes back to the session; a session
  // whose state a turn holds counts as absent.
  VANTRO_TRY_ASSIGN(const auto entry, pipeline_generation::generate_with_pipeline_session_lookup(parts.sessions, session));
  auto& slot = entry->second;
  // An absent state means a turn already holds this session.
  if (!slot.state) return std::unexpected(msg(fmt::format("session {} not found", session)));
  // Its destructor puts the state back into the session's slot on every exit, errors included.
  struct PutBack {
    DecoderSession& slot;
    std::unique_ptr<core::DecoderState> state;
    ~PutBack() { slot.state = std::move(state); }
  } held{slot, std::move(slot.state)};
  auto& state = *held.state;
  // A static cache holds no more positions than its capacity.
  if (const auto capacity = state.target.runner ? state.target.runner->capacity() : std::nullopt) {
    // A runner with a capacity caps the limit: limit 4096 with capacity 2048 gives 2048, and with
    // no limit set the capacity becomes the limit.
    limit = std::min(limit.value_or(*capacity), *capacity);
  }

  // The counter saturates at its maximum instead of wrapping.
  if (parts.turn_counter != std::numeric_limits<std::uint64_t>::max()) ++parts.turn_counter;
  auto owned_participant = std::make_unique<DecoderOnlyTransaction>(parts.turn_counter);
  // The reference stays usable after ownership moves into the turn, so commit can be called later.
  auto& participant = *owned_participant;
  VANTRO_TRY_ASSIGN(auto turn, core::admit_atomic_decoder_turn(std::move(owned_participant), state, {}, {}));

  kv_bridge::PagedKvSequences kv(parts.kv_cache);
  std::optional<kv_bridge::PagedKvSequences> draft_kv;
  if (parts.draft) draft_kv.emplace(*parts.draft->kv_cache);
  SchedulerAccount account(parts.scheduler);
  // A decoder on the generic step keeps its KV mirrored into the sequence's pages.
  std::optional<kv_bridge::PagedKvMaterialization> mirror;
  // Mirroring applies only to a generic step that uses KV when the decoder has KV ports; a runner
  // keeps its own buffers.
  if (parts.materialization && !state.target.runner && state.target.uses_kv) {
    mirror.emplace(parts.kv_cache, parts.materialization->pairs);
  }
  const bool mirroring = mirror.has_value();
  // An observing tool-call policy stages the output through the package's protocol.
  const auto staged = pipeline_generation::staged_tool_decoder(call.tools);
  core::DecodeContext context{parts.session, kv, account, state, mirroring ? &*mirror : nullptr, session};
  auto generated = [&]() -> std::expected<GenerateResult, EngineError> {
    VANTRO_TRY_ASSIGN(const auto hit, reuse_prompt_prefix(parts, kv, state, session, mirroring, prompt));
    // The reused count is passed to the new sampling state.
    VANTRO_TRY_ASSIGN(auto sampling, core::new_sampling_state(options, hit));
    // A loop without a serving contract (a decoder with no KV or recurrent state) names no cell a
    // speculative block could keep alive, so it cannot be re-authored as one; it decodes plainly,
    // which gives the same greedy tokens.
    const bool block_loop = parts.pipeline && parts.pipeline->spec.serving.has_value();
    // An output staged through the tool protocol never takes the speculative road.
    if (!staged && block_loop && requested_speculation_loaded(parts, options)) {
      const auto& mode = options.speculative ? *options.speculative : parts.default_speculative;
      const values::TokenizerTextDecoder text(*parts.tokenizer);
      speculative::DriverParts driver{context,
                                      sampling,
                                      options,
                                      processors,
                                      text,
                                      limit,
                                      parts.speculation_stats,
                                      parts.kv_cache,
                                      speculative::speculative_block_width(mode, options, parts.draft_length)};
      // The draft samples with its own chain (no constraint mask: the target's verification keeps
      // the output valid) and its own generator, seeded once for the request.
      decode::ProcessorList draft_chain;
      std::optional<speculative::DraftParts> draft_parts;
      // The draft chain drops the constraint, and its generator is seeded from the request's seed.
      if (std::holds_alternative<decode::SpeculativeDraftModel>(mode) && parts.draft) {
        auto draft_options = options;
        draft_options.constraint.reset();
        VANTRO_TRY_ASSIGN(draft_chain, decode::build_logits_processors(draft_options));
        VANTRO_TRY_ASSIGN(auto rng, decode::seed_sampling_rng(options.seed));
        draft_parts.emplace(
            speculative::DraftParts{{*parts.draft->session, *draft_kv, parts.draft->vocabulary}, draft_chain, rng});
        driver.draft = &*draft_parts;
      }
      std::optional<speculative::MtpParts> mtp_parts;
      if (std::holds_alternative<decode::MtpSettings>(mode) && parts.mtp_head) {
        // The head is completed for this request before its parts are handed to the driver.
        VANTRO_TRY(parts.mtp_head->complete_for_request());
        mtp_parts.emplace(speculative::MtpParts{*parts.mtp_head, parts.mtp_head->target_hidden_output()});
        driver.mtp = &*mtp_parts;
      }
      std::optional<speculative::Eagle3Parts> eagle3_parts;
      if (std::holds_alternative<decode::Eagle3HeadConfig>(mode) && parts.eagle3_head) {
        VANTRO_TRY(parts.eagle3_head->complete_for_request());
        const auto& names = parts.eagle3_head->target_hidden_outputs();
        eagle3_parts.emplace(speculative::Eagle3Parts{*parts.eagle3_head, {names.begin(), names.end()}});
        driver.eagle3 = &*eagle3_parts;
      }
      driver.mirrored = mirroring ? parts.materialization : nullptr;
      speculative::SpeculativeDecodeHost host(driver, mode);
      auto result = speculative::generate_speculative_block(*parts.pipeline, host, parts.tokenizer, prompt);
      if (!result) return result;
      // Only a successful generation has its remaining KV mirrored.
      VANTRO_TRY(mirror_generated_kv(context, limit));
      return result;
    }
    auto result = generate_with_decode_core(parts, context, sampling, prompt, options, processors, limit,
                                            staged.get());
    if (!result) return result;
    VANTRO_TRY(mirror_generated_kv(context, limit));
    return result;
  }();
  if (!generated) {
    // The rewind engine gets the same mirroring choice the turn ran with, and the draft cache when
    // a draft exists.
    RequestTurnEngine engine(parts.kv_cache, session, mirroring ? parts.materialization : nullptr,
                             parts.draft ? parts.draft->kv_cache.get() : nullptr, state.draft_sequence);
    auto aborted = core::abort_atomic_decoder_turn(std::move(turn), engine, state);
    if (!aborted) {
      // The generation failure stays the error (its kind, cause and consumed tokens); the failed
      // restoration, which leaves the session unusable, follows it.
      return std::unexpected(std::move(generated.error())
                                 .with_later_failure(fmt::format(
                                     "atomic decoder turn failed and its baseline restoration also failed: {}",
                                     aborted.error().chained())));
    }
    // After a successful restoration, the original generation error is returned unchanged.
    return generated;
  }
  // A failed commit fails the turn even though generation succeeded.
  VANTRO_TRY(participant.commit());
  // KV is published only when the history stays within the limit; a publish failure is only a
  // warning.
  if (!limit || state.tokens.size() <= *limit) {
    if (auto published = publish_turn_kv(parts, state, session, mirroring, prompt.size()); !published) {
      diag::warn(kTarget, "committed decoder turn could not publish optional prefix-cache state",
                 {{"error", published.error().to_string()}});
    }
  }
  // The stream is replayed after commit and publishing, so a callback error does not undo the
  // committed turn.
  if (call.stream) VANTRO_TRY(replay_stream(parts.tokenizer, *call.stream, *generated));
  return generated;
}

}  // namespace vantro::engine::turn
