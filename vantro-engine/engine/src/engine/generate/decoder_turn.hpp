// One generation request on a single-model engine: a request session with a fresh decoder state,
// one atomic decoder turn over it (commit or abort to its baseline), prefix reuse before the turn
// and prompt publication after it, and the stream replay of the committed tokens.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/connector_bridge/connector_bridge.hpp"
#include "engine/decode_core/decode_core.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "../engine_state.hpp"
#include "pipeline_generate.hpp"
#include "pipeline/workflow/pipeline.hpp"

namespace vantro::engine::turn {

// What a turn runs over; the engine's own parts, or fakes in tests.
struct TurnParts {
  const core::GraphSession& session;
  const lexmint::Tokenizer* tokenizer;
  const core::DecoderPorts& ports;
  const core::DecodePath& path;
  // Opens the past/present runner; null: the participant takes the generic step.
  core::RunnerFactory open_runner;
  kv::PagedKvCache& kv_cache;
  scheduler::Scheduler& scheduler;
  // The end-of-sequence ids read from the model directory at load.
  std::span<const TokenId> model_dir_eos_ids;
  std::optional<std::uint64_t> max_sequence_length;
  std::uint64_t host_ram_budget = 0;
  decode::SpeculativeSettings default_speculative;
  SpeculationStats& speculation_stats;
  std::deque<std::vector<TokenId>>& recorded_prompts;
  std::uint64_t& turn_counter;
  // The generation loop around the decoder.
  workflow::WorkflowPipeline* pipeline = nullptr;
  // Opens the static-cache session of a decoder that declares a static cache; null: it declares none.
  core::StaticCacheFactory open_static_cache;
  // The KV bridge: the decoder's paired KV ports (none: it declares none), the prefix cache that
  // mirrored sessions publish to, loop states that block prefix reuse, and the connector bridge
  // with whether the engine was configured with a connector.
  const kv_bridge::MaterializationConfig* materialization = nullptr;
  kv::PrefixCache* prefixes = nullptr;
  bool fixed_state_blocks_prefix = false;
  connector_bridge::ConnectorBridge* connector = nullptr;
  bool connector_configured = false;
  // Tokens a draft model proposes per cycle when the request does not say.
  std::uint64_t draft_length = 4;
  // The loaded draft model, when there is one.
  DraftModelState* draft = nullptr;
  // The loaded MTP and EAGLE-3 heads, when there are.
  speculative::MtpHeadAdapter* mtp_head = nullptr;
  speculative::Eagle3HeadAdapter* eagle3_head = nullptr;
  // The open decoder sessions.
  DecoderSessions* sessions = nullptr;
  // The package document, which decides whether a request stops on `model_dir_eos_ids`, on its own
  // list, or on none; null reads as a document of schema 1.0 without a list.
  const metadata::InferenceMetadata* metadata = nullptr;
  // The engine's constraint parser contexts over `tokenizer` (null: each request builds its own).
  constraint::ConstraintContexts* constraint_contexts = nullptr;
};

// What a turn receives beside the request: the checked tool-call policy, the observer told of the
// scheduler admission, and the stream the committed tokens are replayed to.
struct TurnCall {
  std::optional<pipeline_generation::ResolvedToolPolicy> tools;
  pipeline_generation::PipelineObserver* observer = nullptr;
  const TokenCallback* stream = nullptr;
};

// Two paths name the same file when their components match, with repeated and trailing separators
// and "." components after the first ignored; nothing is looked up on disk.
bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a request may speculate with what the engine loaded: the settings in force (the request's,
// else the engine's) name a loaded proposer (MTP and EAGLE-3 settings equal to the loaded head's),
// the request is greedy and unconstrained, and the engine drives a decoder.
bool requested_speculation_loaded(const TurnParts& parts, const GenerateOptions& options);

// Opens a decoder session: a fresh decoder state over a new KV sequence (and the draft's), registered
// under the sequence's id, which is returned.
std::expected<std::uint64_t, EngineError> open_decoder_session(TurnParts& parts);
// Ends a decoder session and releases its state and KV sequences.
std::expected<void, EngineError> end_decoder_session(TurnParts& parts, std::uint64_t session);

// One atomic decoder turn on an open session: committed with its KV published, or aborted back to
// the state the session had before it.
std::expected<GenerateResult, EngineError> run_decoder_turn(TurnParts& parts, std::uint64_t session,
                                                            GenerateRequest request, const TurnCall& call);

// A request on its own session: opened, one turn, ended whatever the turn's outcome (the turn's
// failure first).
std::expected<GenerateResult, EngineError> run_request_turn(TurnParts& parts, GenerateRequest request,
                                                            const TurnCall& call = {});

std::expected<std::vector<TokenId>, EngineError> encode_prompt(const lexmint::Tokenizer& tokenizer,
                                                               std::string_view text);

// Adds `prompt` unless an equal list is there; the oldest entry goes when the list is full.
void record_prompt(std::deque<std::vector<TokenId>>& recorded, std::span<const TokenId> prompt);
// The longest common prefix of `prompt` with any recorded prompt.
std::uint64_t recorded_prefix_match(const std::deque<std::vector<TokenId>>& recorded, std::span<const TokenId> prompt);

// Publishes the sequence's pages covering `tokens` to the prefix cache (nothing when it covers them
// already, or when the sequence's window no longer starts at its first token).
std::expected<void, EngineError> publish_prefix_pages(kv::PagedKvCache& cache, kv::PrefixCache& prefixes,
                                                      core::SequenceId sequence, std::span<const TokenId> tokens);

// The result of a finished generation: its ids decoded to text (special tokens skipped).
std::expected<GenerateResult, EngineError> detokenize_workflow_tokens(const lexmint::Tokenizer* tokenizer,
                                                                      std::vector<TokenId> ids, FinishReason finish,
                                                                      std::uint64_t prefix_cache_hit_len);

// Finishes a scheduler sequence when the scope ends, whatever happened after its admission.
class FinishOnExit {
 public:
  FinishOnExit(scheduler::Scheduler& scheduler, std::uint64_t sequence) : scheduler_(scheduler), sequence_(sequence) {}
  ~FinishOnExit() { scheduler_.finish_sequence(sequence_); }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  scheduler::Scheduler& scheduler_;
  std::uint64_t sequence_;
};

}  // namespace vantro::engine::turn
