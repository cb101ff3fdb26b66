/*
 * Base behaviour of WorkflowHost: it claims no component, accepts checkpoints and transaction
 * outcomes as no-ops, and refuses provisional revisions with an error naming the alternatives. It
 * also maps a tool call outcome to a finish reason and gives workflow location paths a total
 * order. Paths compare segment by segment, by variant kind, then path, then a branch case's key.
 * tool_protocol_error_with_context folds either kind of tool protocol failure into an EngineError.
 */
#include "pipeline/workflow/host.hpp"

#include <algorithm>
#include <array>

namespace vantro::engine::workflow {

FinishReason ToolCallOutcome::finish_reason() const {
  // Any tool calls decide the reason; otherwise the value must hold CallFree, which std::get
  // enforces.
  if (calls()) return FinishReason{FinishReason::Kind::ToolCalls};
  switch (std::get<CallFree>(value)) {
    case CallFree::MaxTokens: return FinishReason{FinishReason::Kind::MaxTokens};
    case CallFree::EosToken: return FinishReason{FinishReason::Kind::EosToken};
    case CallFree::Length: return FinishReason{FinishReason::Kind::Length};
  }
  // Reached only for a CallFree value outside the three listed enumerators, which falls back to
  // MaxTokens.
  return FinishReason{FinishReason::Kind::MaxTokens};
}

// Claims no component, so run_invoke's host checks fall through to the other executors unless a
// contract is listed in the host's contracts.
bool WorkflowHost::hosts_component(std::string_view, const PortBindings&, const PortBindings&) const { return false; }

// Accepts every checkpoint without acting on it.
std::expected<void, EngineError> WorkflowHost::checkpoint(GenerationCheckpoint) { return {}; }

bool WorkflowHost::supports_provisional_revisions() const { return false; }

// Reports that provisional revisions cannot be sent and names the two ways to proceed: commit-only
// publication or a transaction-aware transport.
std::expected<void, EngineError> WorkflowHost::publish_provisional_revision(std::span<const ProvisionalRevision>) {
  return std::unexpected(EngineError::message(
      "this workflow host has no typed provisional revision transport; use publication_mode: commit_only or install "
      "a transaction-aware output transport"));
}

std::expected<void, EngineError> WorkflowHost::deliver_transaction_outcome(const TurnOutcome&) { return {}; }

namespace {

// Segments of different variant kinds order by their alternative index. Segments of the same kind
// order by path, and a BranchCaseSegment then by its key; the other kinds count as equal once
// their paths match.
std::strong_ordering segment_cmp(const WorkflowLocationSegment& a, const WorkflowLocationSegment& b) {
  if (a.index() != b.index()) return a.index() <=> b.index();
  return std::visit(
      [&](const auto& x) -> std::strong_ordering {
        using S = std::decay_t<decltype(x)>;
        // Because the indices were equal above, b holds the same alternative as a, so std::get
        // cannot throw here.
        const auto& y = std::get<S>(b);
        if (auto c = x.path <=> y.path; c != 0) return c;
        if constexpr (std::is_same_v<S, BranchCaseSegment>) return x.key <=> y.key;
        return std::strong_ordering::equal;
      },
      a);
}

}  // namespace

bool workflow_path_eq(const WorkflowLocationPath& a, const WorkflowLocationPath& b) {
  // The size test only shortcuts the comparison, since workflow_path_cmp already orders unequal
  // lengths.
  return a.size() == b.size() && workflow_path_cmp(a, b) == 0;
}

// Orders paths lexicographically: the first differing segment decides, and a path that is a prefix
// of another sorts first, so [A] comes before [A,B].
std::strong_ordering workflow_path_cmp(const WorkflowLocationPath& a, const WorkflowLocationPath& b) {
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = segment_cmp(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

EngineError tool_protocol_error_with_context(ToolProtocolFailure failure, std::string_view context) {
  // An EngineError passes through unchanged, without the context; only a protocol error's text
  // becomes a new message with the context attached.
  if (auto* engine = std::get_if<EngineError>(&failure)) return std::move(*engine);
  return EngineError::message(std::move(std::get<ToolProtocolError>(failure).text)).with_context(std::string(context));
}

}  // namespace vantro::engine::workflow
