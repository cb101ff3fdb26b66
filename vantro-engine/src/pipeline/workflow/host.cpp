/*
 * Supplies readable names for the generation checkpoints and maps a tool-call outcome to its
 * finish reason. It also gives WorkflowHost its base behaviour: it hosts no component and accepts
 * every checkpoint and transaction outcome without acting. It refuses provisional revisions with
 * an error that names the two alternatives.
 */
#include "pipeline/workflow/host.hpp"

#include <array>

namespace vantro::engine::workflow {

std::string_view checkpoint_text(GenerationCheckpoint checkpoint) {
  static constexpr std::array<std::string_view, 9> kTexts{
      "after loop setup",           "before proposer execution",  "after proposer execution",
      "after verifier execution",   "after branch join",          "before accepted-path commit",
      "before accepted-prefix commit", "before semantic commit", "before output publication"};
  const auto index = static_cast<std::size_t>(checkpoint);
  // Indexes kTexts by the enum's numeric value, so the text at index i is the one printed for the
  // enumerator whose value is i. Any value of 9 or more yields "unknown checkpoint" instead of
  // reading past the array.
  return index < kTexts.size() ? kTexts[index] : std::string_view("unknown checkpoint");
}

FinishReason ToolCallOutcome::finish_reason() const {
  if (calls()) return FinishReason{FinishReason::Kind::ToolCalls};
  switch (std::get<CallFree>(value)) {
    case CallFree::MaxTokens: return FinishReason{FinishReason::Kind::MaxTokens};
    case CallFree::EosToken: return FinishReason{FinishReason::Kind::EosToken};
    case CallFree::Length: return FinishReason{FinishReason::Kind::Length};
  }
  // Reached only when the CallFree value matches none of the three cases; such a value is reported
  // as MaxTokens.
  return FinishReason{FinishReason::Kind::MaxTokens};
}

bool WorkflowHost::hosts_component(std::string_view, const PortBindings&, const PortBindings&) const { return false; }

std::expected<void, EngineError> WorkflowHost::checkpoint(GenerationCheckpoint) { return {}; }

bool WorkflowHost::supports_provisional_revisions() const { return false; }

std::expected<void, EngineError> WorkflowHost::publish_provisional_revision(std::span<const ProvisionalRevision>) {
  return std::unexpected(EngineError::message(
      "this workflow host has no typed provisional revision transport; use publication_mode: commit_only or install "
      "a transaction-aware output transport"));
}

std::expected<void, EngineError> WorkflowHost::deliver_transaction_outcome(const TurnOutcome&) { return {}; }

}  // namespace vantro::engine::workflow
