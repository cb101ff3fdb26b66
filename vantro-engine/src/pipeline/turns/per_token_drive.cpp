/*
 * Decides whether a lowered workflow can be driven one loop iteration at a time.
 * per_token_drive_loop unwraps single-child Sequences from the root down to a Loop.
 * per_token_drive_ineligibility returns the first reason a workflow cannot be driven: a whole-pass
 * feature, a root that is not one loop, a decode or policy step in the loop setup, or a body that
 * is not a flat run of decode steps each followed by a token policy. hosted_contract and
 * invokes_decode_or_policy classify Invoke nodes by the contract id their component declares.
 */
#include "pipeline/turns/per_token_drive.hpp"

#include <fmt/format.h>

#include <vector>

#include "engine/decode_core/decode_core.hpp"

namespace vantro::engine::turns {

namespace {

using metadata::WorkflowNode;

std::string_view node_kind(const WorkflowNode& node) {
  static constexpr std::string_view names[] = {"Sequence", "Invoke",   "Loop",           "Branch",
                                               "Emit",     "Transfer", "ExecutionIsland"};
  // Indexed by the variant's alternative index, so the entries must list WorkflowNode's
  // alternatives in their declared order.
  return names[node.index()];
}

// The hosted contract a component declares, if any.
std::optional<std::string_view> hosted_contract(const metadata::WorkflowSpecWire& workflow, const std::string& name) {
  const auto it = workflow.components.find(name);
  // An undeclared component and a component with no contract both give nothing, so neither counts
  // as decode or policy.
  if (it == workflow.components.end() || !it->second.contract) return std::nullopt;
  return std::string_view(it->second.contract->id);
}

bool is_decode_or_policy(const metadata::WorkflowSpecWire& workflow, const std::string& component) {
  const auto contract = hosted_contract(workflow, component);
  return contract && (*contract == core::kAutoregressiveDecode || *contract == core::kTokenPolicy);
}

// Whether any Invoke under `node` (at any depth) names a decode or token-policy component.
bool invokes_decode_or_policy(const metadata::WorkflowSpecWire& workflow, const WorkflowNode& node) {
  // A depth-first walk that returns at the first match; it enters setup and body, every branch
  // case and the default, but does not descend into node kinds other than Sequence, Loop and
  // Branch.
  std::vector<const WorkflowNode*> stack{&node};
  while (!stack.empty()) {
    const WorkflowNode* n = stack.back();
    stack.pop_back();
    if (const auto* invoke = std::get_if<metadata::InvokeNode>(n)) {
      if (is_decode_or_policy(workflow, invoke->component)) return true;
    } else if (const auto* seq = std::get_if<metadata::SequenceNode>(n)) {
      for (const auto& child : seq->nodes) stack.push_back(&child);
    } else if (const auto* loop = std::get_if<metadata::LoopNode>(n)) {
      stack.push_back(&*loop->setup);
      stack.push_back(&*loop->body);
    } else if (const auto* branch = std::get_if<metadata::BranchNode>(n)) {
      for (const auto& [key, child] : branch->cases) stack.push_back(&child);
      if (branch->default_node) stack.push_back(&**branch->default_node);
    }
  }
  return false;
}

}  // namespace

std::expected<const metadata::LoopNode*, EngineError> per_token_drive_loop(const WorkflowNode& root) {
  const WorkflowNode* node = &root;
  // For example, Sequence[Sequence[Loop]] yields the Loop, while Sequence[Loop, Emit] and an empty
  // Sequence are refused with counts 2 and 0.
  while (const auto* seq = std::get_if<metadata::SequenceNode>(node)) {
    if (seq->nodes.size() != 1)
      return std::unexpected(EngineError::message(
          fmt::format("the per-token drive requires a workflow that is one generation loop; this one declares {} "
                      "top-level steps, which a per-iteration drive has no pass to run",
                      seq->nodes.size())));
    node = &seq->nodes.front();
  }
  if (const auto* loop = std::get_if<metadata::LoopNode>(node)) return loop;
  return std::unexpected(EngineError::message(
      fmt::format("the per-token drive requires a workflow that is one generation loop; found {}", node_kind(*node))));
}

std::optional<std::string> per_token_drive_ineligibility(const PerTokenDriveFacts& facts) {
  const auto& workflow = *facts.workflow;
  // The whole-pass features are checked before the loop's shape, so they win when several reasons
  // apply.
  if (facts.declares_adapter_service) return "adapter selection is prepared once for a complete pass";
  if (facts.fused_islands > 0) return "fused execution islands establish whole-pass bindings";
  // A single session-scoped cell is enough to refuse.
  for (const auto& [name, cell] : workflow.state)
    if (cell.scope == metadata::WorkflowStateScope::Session)
      return "session-scoped workflow state is published when a pass completes";
  for (const auto& [name, output] : workflow.outputs)
    if (std::holds_alternative<metadata::RevisionsFamily>(output.family))
      return "typed revision output publication needs the generic turn transaction";
  auto loop = per_token_drive_loop(*facts.root);
  if (!loop) return "the root is not one generation loop";
  // The setup is searched at any depth, not only at its top level.
  if (invokes_decode_or_policy(workflow, *(*loop)->setup))
    return "loop setup contains a decode or token-policy step and cannot suspend before its first iteration";
  const auto* body = std::get_if<metadata::SequenceNode>(&*(*loop)->body);
  if (!body) return "the generation-loop body is not a flat decode-policy sequence";
  // pending marks a decode step still waiting for its policy; for example, [decode, policy,
  // decode, policy] passes, [decode, decode, policy] fails at the second decode, and [policy]
  // fails at once. Other invocations and non-control steps leave pending unchanged.
  bool pending = false;
  for (const auto& step : body->nodes) {
    if (std::holds_alternative<metadata::SequenceNode>(step) || std::holds_alternative<metadata::LoopNode>(step) ||
        std::holds_alternative<metadata::BranchNode>(step))
      return "the generation-loop body has nested control flow between scheduler boundaries";
    const auto* invoke = std::get_if<metadata::InvokeNode>(&step);
    if (!invoke) continue;
    const auto contract = hosted_contract(workflow, invoke->component);
    // A component without a contract gives nullopt, which equals neither constant, so it falls
    // through both tests.
    if (contract == core::kTokenPolicy) {
      if (!pending) return "the generation loop applies a token policy without a preceding decoder step";
      pending = false;
    } else if (contract == core::kAutoregressiveDecode) {
      if (pending) return "the generation loop issues another decoder step before its token policy";
      pending = true;
    }
  }
  if (pending) return "the generation-loop body ends with a decoder step whose token policy is deferred";
  return std::nullopt;
}

}  // namespace vantro::engine::turns
