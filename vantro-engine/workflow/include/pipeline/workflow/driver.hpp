// The generation driver: runs one generation pass of a workflow pipeline and builds the result.
// Workflow packages call `run_generation_workflow` directly; decoder engines go through the decode
// core's `generate_with_decode_core`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "pipeline/values/text_pieces.hpp"
#include "pipeline/workflow/binding.hpp"
#include "pipeline/workflow/host.hpp"
#include "pipeline/workflow/pipeline.hpp"

namespace vantro::engine::workflow {

// How many generated ids to reserve up front: what can really be generated, the request bounded
// by the context left when known, and never more than a modest first block (the ids grow on).
inline std::size_t generated_ids_reservation(std::uint64_t max_new_tokens, std::optional<std::uint64_t> context_left) {
  constexpr std::uint64_t kFirstBlock = std::uint64_t{1} << 16;
  std::uint64_t n = std::min(max_new_tokens, kFirstBlock);
  if (context_left) n = std::min(n, *context_left);
  return static_cast<std::size_t>(n);
}

// One generation pass: prepares the pass, runs the turn and collects the token output. `core` is
// the decode core's host when one drives the pass; without it, a staged tool-call decoder is observed by
// an observer host.
std::expected<GenerateResult, EngineError> run_generation_workflow(
    WorkflowPipeline& pipeline, const GenerateOptions& options, const values::TokenTextDecoder* tokenizer,
    PassContext context, WorkflowHost* host, DecodeCoreHost* core, StagedToolProtocol* staged_tool_protocol,
    std::optional<StreamCallback> stream);

// The workflow's token stream (emitted into `output`) differs from the tokens the decoder committed.
EngineError token_stream_mismatch(std::span<const TokenId> emitted, std::string_view output,
                                  std::span<const TokenId> committed);

// Checks that a workflow's generation loop is one the runtime's token policy can drive. A loop
// needs a serving contract naming its liveness cell unless the workflow holds no state in a service
// group (a stateless decoder, which cannot declare one).
std::expected<void, EngineError> validate_generation_loop(const metadata::WorkflowSpecWire& spec);

// The host of a pass without a decode core that only observes a staged tool-call decoder.
class ObserverHost final : public WorkflowHost {
 public:
  ObserverHost(const values::TokenTextDecoder& tokenizer, StagedToolProtocol& staged)
      : tokenizer_(tokenizer), staged_(staged) {}
  std::vector<std::string> implemented_contracts() const override { return {}; }
  std::expected<void, EngineError> begin_turn(const TurnTransaction& turn) override;
  std::expected<void, EngineError> validate_semantic_commit() override;
  void commit_staged(TurnOutcome outcome) override;
  void abort_staged(TurnOutcome outcome) override;
  std::optional<ToolCallOutcome> committed_snapshot() const override { return parsed_; }
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId> ids) override;
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation&) override { return false; }

 private:
  const values::TokenTextDecoder& tokenizer_;
  StagedToolProtocol& staged_;
  std::optional<ToolCallOutcome> parsed_;
};

}  // namespace vantro::engine::workflow
