// Propose-and-verify decoding of one request on a single-model engine: each cycle runs the target
// over its pending tokens, asks the request's proposer for tokens, verifies them in one pass,
// rolls the KV back to the accepted prefix and commits the accepted tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/decode_core/token_policy.hpp"
#include "../engine_state.hpp"
#include "pipeline/workflow/host.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "speculative/draft_loop.hpp"
#include "speculative/head_proposers.hpp"
#include "speculative/proposers.hpp"
#include "speculative/speculative_block.hpp"

namespace vantro::engine::speculative {

// The draft model of a request: its decoder and paged cache, the draft sampler's own processor
// chain (stateful masks and generators are not shared with the target's), and a generator seeded
// once per request and advanced across cycles.
struct DraftParts {
  DraftModel model;
  const decode::ProcessorList& processors;
  decode::SamplingRng rng;
};

// A loaded MTP head and the target output its hidden state comes from.
struct MtpParts {
  MtpHeadAccess& head;
  std::string hidden_output;
};

// A loaded EAGLE-3 head and the target's low, middle and high hidden-state outputs.
struct Eagle3Parts {
  Eagle3HeadAccess& head;
  std::vector<std::string> hidden_outputs;
};

// What the processors see at a verified position, kept across one request's cycles: the generated
// ids and their text followed by the cycle's proposals. Only the part past what an earlier cycle
// already holds is appended, so a position costs the same at any length.
struct PositionContext {
  std::vector<TokenId> ids;
  std::string text;
  std::size_t ids_held = 0;   // leading ids equal to the request's generated ids
  std::size_t text_held = 0;  // leading bytes equal to the request's text
};

struct DriverParts {
  core::DecodeContext& context;
  core::SamplingState& sampling;
  const GenerateOptions& options;
  const decode::ProcessorList& processors;
  const values::TokenTextDecoder& tokenizer;
  std::optional<std::uint64_t> limit;  // tokens, prompt included
  SpeculationStats& stats;
  // The target's paged cache; a rejected draft rewinds the target through it.
  kv::PagedKvCache& paged;
  std::uint64_t block_width = 1;  // tokens per cycle: proposals plus the bonus slot
  DraftParts* draft = nullptr;
  MtpParts* mtp = nullptr;
  Eagle3Parts* eagle3 = nullptr;
  PositionContext* positions = nullptr;  // a cycle's own when absent
  PromptLookupIndex* lookup_index = nullptr;  // the request's prompt-lookup n-grams; a cycle's own when absent
  // The layout of the target's pages when it mirrors its KV into them.
  const kv_bridge::MaterializationConfig* mirrored = nullptr;
};

// Tokens per cycle for a request's speculation: the draft model's request or engine length, prompt
// lookup's max_tokens, the request's or the head's width plus the target's own token for MTP and
// EAGLE-3; at least 1.
std::uint64_t speculative_block_width(const decode::SpeculativeSettings& mode, const GenerateOptions& options,
                                      std::uint64_t draft_length);

// Continue: the cycle committed at least one token.
struct Continue {};
using CycleOutcome = std::variant<Continue, GenerateResult>;

// One cycle.
std::expected<CycleOutcome, EngineError> run_speculative_decode(DriverParts parts,
                                                                const decode::SpeculativeSettings& mode);

// The draft's KV rewound to its longest common prefix with the session's tokens, and those tokens
// recorded as its history. Nothing without a draft model or a draft state.
std::expected<void, EngineError> sync_engine_draft_history(DraftParts* draft, core::DecoderState& state);

// The decode-time speculation host: a generation loop re-authored as `vantro.speculative-block`
// runs one speculative cycle per invocation of the block. Nothing is staged outside the decoder
// state, so committing or aborting drops nothing more.
class SpeculativeDecodeHost final : public workflow::WorkflowHost {
 public:
  SpeculativeDecodeHost(DriverParts parts, const decode::SpeculativeSettings& mode);
  SpeculativeDecodeHost(const SpeculativeDecodeHost&) = delete;
  SpeculativeDecodeHost& operator=(const SpeculativeDecodeHost&) = delete;

  std::vector<std::string> implemented_contracts() const override { return {std::string(kSpeculativeBlock)}; }
  std::expected<void, EngineError> begin_turn(const workflow::TurnTransaction&) override { return {}; }
  std::expected<void, EngineError> validate_semantic_commit() override { return {}; }
  void commit_staged(workflow::TurnOutcome) override {}
  void abort_staged(workflow::TurnOutcome) override {}
  std::optional<workflow::ToolCallOutcome> committed_snapshot() const override { return std::nullopt; }
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId>) override { return {}; }
  std::expected<bool, EngineError> invoke_hosted(workflow::HostedInvocation& invocation) override {
    return handler_.invoke_hosted(invocation);
  }

  // The request's result once a cycle finished it.
  const GenerateResult* result() const;
  const DriverParts& parts() const { return parts_; }

 private:
  DriverParts parts_;
  const decode::SpeculativeSettings& mode_;
  PositionContext positions_;
  PromptLookupIndex lookup_index_;
  SpeculativeBlockHandler handler_;
};

// A request decoded through the pipeline's generation loop re-authored as a speculative block: the
// loop driven one block at a time over `host`, its emitted token stream checked against the
// committed tokens; the result the last block recorded, or (the loop ran out first) the committed
// tokens finished by `MaxTokens`.
std::expected<GenerateResult, EngineError> generate_speculative_block(workflow::WorkflowPipeline& pipeline,
                                                                      SpeculativeDecodeHost& host,
                                                                      const lexmint::Tokenizer* tokenizer,
                                                                      std::span<const TokenId> prompt);

// Up to `width` tokens that followed the latest earlier occurrence of the sequence's last `ngram`
// tokens.
std::vector<TokenId> prompt_lookup_propose(std::span<const TokenId> tokens, std::uint64_t ngram, std::uint64_t width);

}  // namespace vantro::engine::speculative
