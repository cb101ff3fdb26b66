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

#include "token_policy.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::engine::core {

inline constexpr std::string_view kAutoregressiveDecode = "vantro.autoregressive-decode";
inline constexpr std::string_view kTokenPolicy = "vantro.token-policy";

// A declared output port of a hosted component.
struct PortDeclaration {};

// One hosted component invocation: the contract identity, the declared output ports (by name, in
// byte order) and the outputs the host produces (insert by name, replacing).
struct HostedInvocation {
  std::string contract;
  std::map<std::string, PortDeclaration> declared_outputs;
  std::map<std::string, ort::OrtTensor> outputs;
};

// The runtime's staged outputs of a turn, handed to the host for release.
class StagedOutput {
 public:
  virtual ~StagedOutput() = default;
};
// A provisional revision the runtime asks a host to publish.
struct ProvisionalRevision {};

using ToolCalls = std::vector<ToolCall>;

// The host interface through which the workflow runtime executes hosted contracts.
class WorkflowHost {
 public:
  virtual ~WorkflowHost() = default;
  virtual std::vector<std::string> implemented_contracts() const = 0;
  virtual std::expected<void, EngineError> begin_turn() = 0;
  virtual std::expected<void, EngineError> validate_semantic_commit() = 0;
  virtual std::expected<void, EngineError> publish_provisional_revision(const ProvisionalRevision& revision);
  virtual void commit_staged(std::unique_ptr<StagedOutput> staged) = 0;
  virtual void abort_staged(std::unique_ptr<StagedOutput> staged) = 0;
  virtual std::optional<ToolCalls> committed_snapshot() const = 0;
  virtual std::expected<void, EngineError> observe_staged_output(std::span<const TokenId> ids) = 0;
  // True when this host executed the invocation; false when the contract is not its own.
  virtual std::expected<bool, EngineError> invoke_hosted(HostedInvocation& invocation) = 0;
};

// A workflow host that also exposes decode-core state.
class DecodeCoreHost : public WorkflowHost {
 public:
  virtual std::optional<FinishReason> finish_reason() const = 0;
  virtual std::uint64_t prefix_cache_hit_len() const = 0;
  virtual std::optional<std::vector<TokenLogprob>> logprob_records() const = 0;
  virtual std::vector<TokenId> generated_token_ids() const = 0;
  virtual bool streams_tokens() const = 0;
  virtual std::optional<ToolCalls> committed_tool_calls() const = 0;
};

// A failure of the staged tool-call decoder: its own error, or an engine error.
struct ToolProtocolError {
  std::string text;
};
using ToolProtocolFailure = std::variant<ToolProtocolError, EngineError>;

// A copy of the staged tool-call decoder's state.
class ToolDecoderSnapshot {
 public:
  virtual ~ToolDecoderSnapshot() = default;
};

// The request's staged tool-call decoder.
class StagedToolProtocol {
 public:
  virtual ~StagedToolProtocol() = default;
  virtual std::unique_ptr<ToolDecoderSnapshot> snapshot() const = 0;
  virtual void assign(const ToolDecoderSnapshot& snapshot) = 0;
  // Appends the ids and parses again when the decoded text changed.
  virtual std::expected<void, ToolProtocolFailure> observe_tokens(const TokenTextDecoder& tokenizer,
                                                                  std::span<const TokenId> ids) = 0;
  // The final parse; the parsed tool calls when there are any.
  virtual std::expected<std::optional<ToolCalls>, ToolProtocolFailure> finish(std::string_view context) = 0;
  // The turn baseline slot.
  std::unique_ptr<ToolDecoderSnapshot> turn_baseline;
};

// A tool-protocol error as an engine error under `context`; an engine error unchanged.
EngineError tool_protocol_error_with_context(ToolProtocolFailure failure, std::string_view context);

class DecodeCore final : public DecodeCoreHost {
 public:
  DecodeCore(std::optional<std::uint64_t> context_limit, DecodeContext& decode, SamplingState& sampling,
             const GenerateOptions& options, const ProcessorList& processors, const TokenTextDecoder& tokenizer,
             std::optional<StreamCallback> stream, StagedToolProtocol* tool_protocol);

  std::vector<std::string> implemented_contracts() const override;
  std::expected<void, EngineError> begin_turn() override;
  std::expected<void, EngineError> validate_semantic_commit() override;
  void commit_staged(std::unique_ptr<StagedOutput> staged) override;
  void abort_staged(std::unique_ptr<StagedOutput> staged) override;
  std::optional<ToolCalls> committed_snapshot() const override { return committed_tool_calls_; }
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId> ids) override;
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation& invocation) override;

  std::optional<FinishReason> finish_reason() const override { return finish_; }
  std::uint64_t prefix_cache_hit_len() const override { return sampling_.prefix_cache_hit_len; }
  std::optional<std::vector<TokenLogprob>> logprob_records() const override { return sampling_.logprob_records; }
  std::vector<TokenId> generated_token_ids() const override { return sampling_.generated_ids; }
  bool streams_tokens() const override { return stream_.has_value(); }
  std::optional<ToolCalls> committed_tool_calls() const override { return committed_tool_calls_; }

  bool has_pending_forward() const { return pending_forward_.has_value(); }

 private:
  std::expected<bool, EngineError> run_decode();
  std::expected<bool, EngineError> run_token_policy(HostedInvocation& invocation);

  std::optional<std::uint64_t> context_limit_;
  std::optional<FinishReason> finish_;
  std::optional<ForwardOutput> pending_forward_;
  std::optional<ToolCalls> committed_tool_calls_;
  DecodeContext& decode_;
  SamplingState& sampling_;
  const GenerateOptions& options_;
  const ProcessorList& processors_;
  const TokenTextDecoder& tokenizer_;
  std::optional<StreamCallback> stream_;
  StagedToolProtocol* tool_protocol_;
};

}  // namespace vantro::engine::core
