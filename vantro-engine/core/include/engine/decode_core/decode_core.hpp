// The host through which a workflow's generation loop runs the decoder and the token policy: each
// loop iteration invokes "vantro.autoregressive-decode" (one forward pass, kept pending) and then
// "vantro.token-policy" (the pending output becomes a committed token and the loop's output ports).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/host.hpp"
#include "engine/decode_core/token_policy.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::engine::core {

using workflow::DecodeCoreHost;
using workflow::GenerationCheckpoint;
using workflow::HostedInvocation;
using workflow::kAutoregressiveDecode;
using workflow::kTokenPolicy;
using workflow::PortBindings;
using workflow::ProvisionalRevision;
using workflow::ToolCallOutcome;
using workflow::ToolCalls;
using workflow::TurnOutcome;
using workflow::ValueEnv;
using workflow::WorkflowHost;

class DecodeCore final : public DecodeCoreHost {
 public:
  DecodeCore(std::optional<std::uint64_t> context_limit, DecodeContext& decode, SamplingState& sampling,
             const GenerateOptions& options, const ProcessorList& processors, const values::TokenTextDecoder& tokenizer,
             std::optional<workflow::StreamCallback> stream, workflow::StagedToolProtocol* tool_protocol);

  std::vector<std::string> implemented_contracts() const override;
  std::expected<void, EngineError> begin_turn(const workflow::TurnTransaction& turn) override;
  std::expected<void, EngineError> validate_semantic_commit() override;
  void commit_staged(TurnOutcome outcome) override;
  void abort_staged(TurnOutcome outcome) override;
  std::optional<ToolCallOutcome> committed_snapshot() const override { return committed_tool_calls_; }
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId> ids) override;
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation& invocation) override;

  std::optional<FinishReason> finish_state() const override { return finish_; }
  std::uint64_t prefix_cache_hit_len() const override { return sampling_.prefix_cache_hit_len; }
  std::optional<std::vector<TokenLogprob>> generated_logprobs() const override { return sampling_.logprob_records; }
  std::vector<TokenId> generated_token_ids() const override { return sampling_.generated_ids; }
  bool streams_tokens() const override { return stream_.has_value(); }
  std::optional<ToolCallOutcome> committed_tool_calls() const override { return committed_tool_calls_; }

  bool has_pending_forward() const { return pending_forward_.has_value(); }
  // Hosted invocations executed per contract.
  const std::map<std::string, std::uint64_t, std::less<>>& invocation_counts() const { return invocation_counts_; }

 private:
  std::expected<bool, EngineError> run_decode();
  std::expected<bool, EngineError> run_token_policy(HostedInvocation& invocation);

  std::optional<std::uint64_t> context_limit_;
  std::optional<FinishReason> finish_;
  std::optional<ForwardOutput> pending_forward_;
  std::optional<ToolCallOutcome> committed_tool_calls_;
  DecodeContext& decode_;
  SamplingState& sampling_;
  const GenerateOptions& options_;
  const ProcessorList& processors_;
  const values::TokenTextDecoder& tokenizer_;
  std::optional<workflow::StreamCallback> stream_;
  workflow::StagedToolProtocol* tool_protocol_;
  std::map<std::string, std::uint64_t, std::less<>> invocation_counts_;
};

// The request's decoder-side references.
struct DecoderRequest {
  std::optional<std::uint64_t> context_limit;
  const GenerateOptions& options;
  const decode::ProcessorList& processors;
  const values::TokenTextDecoder& tokenizer;
};

// One decoder generation through the pipeline's workflow, with a decode core as host. The stream
// callback receives each committed token; in commit_only mode only after the turn has committed.
std::expected<GenerateResult, EngineError> generate_with_decode_core(
    workflow::WorkflowPipeline& pipeline, DecodeContext& decoder, SamplingState& generation,
    std::span<const TokenId> prompt_ids, const DecoderRequest& request,
    workflow::StagedToolProtocol* staged_tool_protocol, std::optional<workflow::StreamCallback> stream);

}  // namespace vantro::engine::core
