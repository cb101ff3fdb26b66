// The execution host of a workflow pass: it executes the hosted contracts the workflow names, takes
// part in every turn transaction and observes the token stream the pass publishes. The operation
// order is fixed; `DecodeCoreHost` appends six read accessors for the generation driver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/errors/session_errors.hpp"
#include "pipeline/workflow/turn_records.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/decode/probability.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::engine::workflow {

inline constexpr std::string_view kAutoregressiveDecode = "vantro.autoregressive-decode";
inline constexpr std::string_view kTokenPolicy = "vantro.token-policy";

// Port name -> value name, byte-ordered.
using PortBindings = std::map<std::string, std::string>;

class TurnTransaction;
class OutputPublicationJournal;

// A step boundary reached by a pass or a generation.
using GenerationCheckpoint = engine::GenerationBoundary;

using ToolCalls = std::vector<ToolCall>;

// The committed result of tool-call parsing for a turn: calls, or one of three call-free outcomes.
struct ToolCallOutcome {
  enum class CallFree : std::uint8_t { MaxTokens, EosToken, Length };
  std::variant<ToolCalls, CallFree> value;

  const ToolCalls* calls() const { return std::get_if<ToolCalls>(&value); }
  // The finish reason the outcome maps to.
  FinishReason finish_reason() const;
  friend bool operator==(const ToolCallOutcome&, const ToolCallOutcome&) = default;
};

// One hosted invocation. The host reads inputs from `env` through `inputs` and writes each output
// it produces into `env` under the value name `outputs` binds to the port.
struct HostedInvocation {
  std::string_view contract;  // empty when the component declares none
  std::string_view component;
  const PortBindings* inputs = nullptr;
  const PortBindings* outputs = nullptr;
  ValueEnv* env = nullptr;
  OutputPublicationJournal* journal = nullptr;
};

// A provisional output revision offered to a transaction-aware transport. The payload is
// borrowed from the turn's journal for the duration of the call.
struct ProvisionalRevision {
  std::string output;
  OutputStreamId stream;
  std::uint64_t sequence = 0;
  std::uint64_t revision = 0;
  std::uint64_t lineage = 0;
  std::uint64_t base_lineage = 0;
  RevisionOperation operation = RevisionOperation::Append;
  TurnTransactionId transaction;
  const WorkflowValue* payload = nullptr;
};

class WorkflowHost {
 public:
  virtual ~WorkflowHost() = default;

  // 0
  virtual std::vector<std::string> implemented_contracts() const = 0;
  // 1: whether the host claims this Invoke (this component with exactly these bindings).
  virtual bool hosts_component(std::string_view component, const PortBindings& inputs, const PortBindings& outputs) const;
  // 2
  virtual std::expected<void, EngineError> begin_turn(const TurnTransaction& turn) = 0;
  // 3: an error stops the pass.
  virtual std::expected<void, EngineError> checkpoint(GenerationCheckpoint checkpoint);
  // 4
  virtual std::expected<void, EngineError> validate_semantic_commit() = 0;
  // 5
  virtual bool supports_provisional_revisions() const;
  // 6
  virtual std::expected<void, EngineError> publish_provisional_revision(std::span<const ProvisionalRevision> revisions);
  // 7: failures are logged by the caller, never returned.
  virtual std::expected<void, EngineError> deliver_transaction_outcome(const TurnOutcome& outcome);
  // 8: the turn's Committed outcome.
  virtual void commit_staged(TurnOutcome outcome) = 0;
  // 9: the turn's AbortToBaseline outcome.
  virtual void abort_staged(TurnOutcome outcome) = 0;
  // 10
  virtual std::optional<ToolCallOutcome> committed_snapshot() const = 0;
  // 11
  virtual std::expected<void, EngineError> observe_staged_output(std::span<const TokenId> ids) = 0;
  // 12: true when the host executed the invocation.
  virtual std::expected<bool, EngineError> invoke_hosted(HostedInvocation& invocation) = 0;
};

// A host that also exposes the decode core's result.
class DecodeCoreHost : public WorkflowHost {
 public:
  // 13: absent until the core finishes.
  virtual std::optional<FinishReason> finish_state() const = 0;
  // 14
  virtual std::uint64_t prefix_cache_hit_len() const = 0;
  // 15
  virtual std::optional<std::vector<decode::TokenLogprob>> generated_logprobs() const = 0;
  // 16
  virtual std::vector<TokenId> generated_token_ids() const = 0;
  // 17
  virtual bool streams_tokens() const = 0;
  // 18
  virtual std::optional<ToolCallOutcome> committed_tool_calls() const = 0;
};

}  // namespace vantro::engine::workflow

// What a host needs of the request's decoding side: the stream callback and the staged tool-call
// decoder.
namespace vantro::engine::values {
class TokenTextDecoder;
}  // namespace vantro::engine::values

namespace vantro::engine::workflow {

// The value given to a stream callback for one committed token.
struct StreamChunk {
  std::optional<decode::FinishReason> finish;
  std::string text;
  TokenId token_id = 0;
};
using StreamCallback = std::function<std::expected<void, EngineError>(const StreamChunk&)>;

// A failure of the staged tool-call decoder: its own error, or an engine error.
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
  virtual std::expected<void, ToolProtocolFailure> observe_tokens(const values::TokenTextDecoder& tokenizer,
                                                                  std::span<const TokenId> ids) = 0;
  // The final parse; the parsed tool calls when there are any.
  virtual std::expected<std::optional<ToolCalls>, ToolProtocolFailure> finish(std::string_view context) = 0;
  // The turn baseline slot.
  std::unique_ptr<ToolDecoderSnapshot> turn_baseline;
};

// A tool-protocol error as an engine error under `context`; an engine error unchanged.
EngineError tool_protocol_error_with_context(ToolProtocolFailure failure, std::string_view context);

}  // namespace vantro::engine::workflow
