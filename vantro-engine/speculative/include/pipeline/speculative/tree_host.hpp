// The workflow host of a candidate-tree turn: it claims the admitted proposer and target
// invocations, drives the seams, checks the canonical token output against the accepted path and
// owns the one semantic commit of the request's generation control.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/speculative/tree_values.hpp"

namespace vantro::engine::speculative {

class CandidateTreeHost final : public workflow::WorkflowHost {
 public:
  // `components` and `plan` outlive the host; the seam state holds the request's options, control,
  // callbacks, tokenizer and tool protocol.
  CandidateTreeHost(const CandidateTreeAdmission& plan, CandidateTreeComponents& components, CandidateTreeSeamState seam);

  std::vector<std::string> implemented_contracts() const override { return {}; }
  bool hosts_component(std::string_view component, const workflow::PortBindings& inputs,
                       const workflow::PortBindings& outputs) const override;
  std::expected<void, EngineError> begin_turn(const workflow::TurnTransaction& turn) override;
  std::expected<void, EngineError> checkpoint(workflow::GenerationCheckpoint checkpoint) override;
  std::expected<void, EngineError> validate_semantic_commit() override;
  void commit_staged(workflow::TurnOutcome outcome) override;
  void abort_staged(workflow::TurnOutcome outcome) override;
  std::optional<workflow::ToolCallOutcome> committed_snapshot() const override;
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId> ids) override;
  std::expected<bool, EngineError> invoke_hosted(workflow::HostedInvocation& invocation) override;

  CandidateTreeSeamState& seam() { return seam_; }
  const CandidateTreeSeamState& seam() const { return seam_; }
  // The tokens the authored emit staged into the canonical output, in order.
  const std::vector<TokenId>& staged_output() const { return staged_; }
  const std::string& committed_text() const { return text_; }
  const std::vector<std::string>& token_texts() const { return token_texts_; }
  // When set, each target invocation runs one cycle and the authored loop drives the next.
  bool single_step = false;

 private:
  std::string emit_site() const;

  const CandidateTreeAdmission& plan_;
  CandidateTreeComponents& components_;
  CandidateTreeSeamState seam_;
  std::vector<TokenId> staged_;
  std::string text_;
  std::vector<std::string> token_texts_;
  bool owns_commit_ = false;
};

}  // namespace vantro::engine::speculative
