/*
 * Decides whether a workflow can be driven one generation-loop iteration at a time, and runs it
 * that way. prepare_per_token_drive checks eligibility, prepares a pass, sets up the loop and
 * moves the pass state into a PerTokenDrive. step_per_token_drive then runs one iteration per call
 * until the loop reports no more or the bound is reached. Pass tables are rebuilt from the drive's
 * own fields on every call, so the drive holds all state between steps.
 * per_token_drive_emitted_tokens reads the token output from a copy of that state, and
 * check_token_stream_identity compares it with the committed tokens.
 */
#include "pipeline/turns/per_token_drive.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <vector>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/try_context.hpp"

#include "pipeline/workflow/host.hpp"
#include "pipeline/workflow/driver.hpp"

namespace vantro::engine::turns {

namespace {

using metadata::WorkflowNode;

// Indexed by the variant's alternative index, so this list must follow the order of WorkflowNode's
// alternatives.
std::string_view node_kind(const WorkflowNode& node) {
  static constexpr std::string_view names[] = {"Sequence", "Invoke",   "Loop",           "Branch",
                                               "Emit",     "Transfer", "ExecutionIsland"};
  return names[node.index()];
}

// The hosted contract a component declares, if any.
std::optional<std::string_view> hosted_contract(const metadata::WorkflowSpecWire& workflow, const std::string& name) {
  // A component absent from the spec, or one that declares no contract, yields nullopt.
  const auto it = workflow.components.find(name);
  if (it == workflow.components.end() || !it->second.contract) return std::nullopt;
  return std::string_view(it->second.contract->id);
}

bool is_decode_or_policy(const metadata::WorkflowSpecWire& workflow, const std::string& component) {
  const auto contract = hosted_contract(workflow, component);
  return contract && (*contract == workflow::kAutoregressiveDecode || *contract == workflow::kTokenPolicy);
}

// Whether any Invoke under `node` (at any depth) names a decode or token-policy component.
bool invokes_decode_or_policy(const metadata::WorkflowSpecWire& workflow, const WorkflowNode& node) {
  // Explicit depth-first stack over Sequence children, both parts of a Loop, every Branch case and
  // the default; other node kinds are leaves. Returns on the first match.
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
  // Unwraps nested single-step sequences: Sequence[Sequence[Loop]] reaches the loop, while a
  // sequence holding two steps is refused with its step count.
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

// Returns the first reason that applies, checked in this fixed order, or nullopt when the drive
// can be used. facts.workflow and facts.root are dereferenced, so both must be set.
std::optional<std::string> per_token_drive_ineligibility(const PerTokenDriveFacts& facts) {
  const auto& workflow = *facts.workflow;
  if (facts.declares_adapter_service) return "adapter selection is prepared once for a complete pass";
  if (facts.fused_islands > 0) return "fused execution islands establish whole-pass bindings";
  for (const auto& [name, cell] : workflow.state)
    if (cell.scope == metadata::WorkflowStateScope::Session)
      return "session-scoped workflow state is published when a pass completes";
  for (const auto& [name, output] : workflow.outputs)
    if (std::holds_alternative<metadata::RevisionsFamily>(output.family))
      return "typed revision output publication needs the generic turn transaction";
  auto loop = per_token_drive_loop(*facts.root);
  if (!loop) return "the root is not one generation loop";
  // Setup runs before the first iteration, so a decode or policy step there would have no
  // iteration boundary at which the drive could pause.
  if (invokes_decode_or_policy(workflow, *(*loop)->setup))
    return "loop setup contains a decode or token-policy step and cannot suspend before its first iteration";
  const auto* body = std::get_if<metadata::SequenceNode>(&*(*loop)->body);
  if (!body) return "the generation-loop body is not a flat decode-policy sequence";
  // `pending` is true from a decoder step until its token policy. Decode, policy, decode, policy
  // passes; decode, decode fails, and so does a policy with no decoder before it. Invokes with any
  // other contract and non-control steps are skipped.
  bool pending = false;
  for (const auto& step : body->nodes) {
    if (std::holds_alternative<metadata::SequenceNode>(step) || std::holds_alternative<metadata::LoopNode>(step) ||
        std::holds_alternative<metadata::BranchNode>(step))
      return "the generation-loop body has nested control flow between scheduler boundaries";
    const auto* invoke = std::get_if<metadata::InvokeNode>(&step);
    if (!invoke) continue;
    const auto contract = hosted_contract(workflow, invoke->component);
    // An optional with no contract compares unequal to both constants, so such components change
    // nothing.
    if (contract == workflow::kTokenPolicy) {
      if (!pending) return "the generation loop applies a token policy without a preceding decoder step";
      pending = false;
    } else if (contract == workflow::kAutoregressiveDecode) {
      if (pending) return "the generation loop issues another decoder step before its token policy";
      pending = true;
    }
  }
  if (pending) return "the generation-loop body ends with a decoder step whose token policy is deferred";
  return std::nullopt;
}

// rows_ is passed by value; the other non-null slots are addresses of this drive's members plus
// the host. The tables therefore point into this particular drive object.
workflow::PassTables PerTokenDrive::tables(workflow::WorkflowHost* host) {
  return workflow::PassTables{&env_,     &symbols_, &exempt_, rows_,  &counters_,       &carries_,
                              &overrides_, nullptr,  &record_, host,   &host_contracts_, &appends_};
}

std::expected<PerTokenDrive, EngineError> prepare_per_token_drive(workflow::WorkflowPipeline& pipeline,
                                                                  workflow::PassContext context,
                                                                  const std::vector<std::string>& host_contracts,
                                                                  workflow::WorkflowHost* host,
                                                                  const PerTokenDriveFacts& given) {
  // An unset workflow or root defaults to the pipeline's own, and the adapter flag is also raised
  // when the pipeline carries an adapter service.
  PerTokenDriveFacts facts = given;
  if (!facts.workflow) facts.workflow = &pipeline.spec;
  if (!facts.root) facts.root = &pipeline.plan.root;
  facts.declares_adapter_service = facts.declares_adapter_service || pipeline.adapter_service.has_value();
  if (auto reason = per_token_drive_ineligibility(facts)) return std::unexpected(EngineError::message(*reason));
  // The loop node is looked up again from the pipeline's plan root.
  VANTRO_TRY_ASSIGN(const metadata::LoopNode* loop, per_token_drive_loop(pipeline.plan.root));
  VANTRO_TRY_ASSIGN(auto pass, workflow::prepare_pass(pipeline, std::move(context), host_contracts));
  PerTokenDrive drive;
  drive.record_.per_token_drive = true;
  drive.record_.started = std::chrono::steady_clock::now();
  drive.env_ = std::move(pass.inputs);
  drive.symbols_ = std::move(pass.symbols);
  drive.exempt_ = std::move(pass.exempt);
  drive.overrides_ = std::move(pass.overrides);
  drive.rows_ = pass.rows;
  if (host) drive.host_contracts_ = host->implemented_contracts();
  // Tables are built only after the pass values are moved into the drive, because they point at
  // those fields.
  auto tables = drive.tables(host);
  // bound_ is the iteration bound that setup returns; stepping never runs past it.
  VANTRO_TRY_ASSIGN(drive.bound_, workflow::setup_workflow_loop(pipeline, *loop, tables));
  drive.next_ = 0;
  return drive;
}

std::expected<bool, EngineError> step_per_token_drive(PerTokenDrive& drive, workflow::WorkflowPipeline& pipeline,
                                                      workflow::WorkflowHost* host) {
  // Once next_ reaches bound_, every further call returns false without running anything.
  if (drive.next_ >= drive.bound_) return false;
  // The drive keeps no pointer to the loop node, so it is found again on every step.
  VANTRO_TRY_ASSIGN(const metadata::LoopNode* loop, per_token_drive_loop(pipeline.plan.root));
  auto tables = drive.tables(host);
  VANTRO_TRY_ASSIGN(const bool more, workflow::run_workflow_loop(pipeline, *loop, drive.next_, tables));
  // true means another iteration may follow; false sets next_ to bound_, so later calls stop at
  // the first check.
  if (more) {
    drive.next_ += 1;
    return true;
  }
  drive.next_ = drive.bound_;
  return false;
}

// Uses the first output whose role is Tokens, in the spec's iteration order. With no such output,
// or no value found for it, the result is an empty list rather than an error.
std::expected<std::vector<std::int64_t>, EngineError> per_token_drive_emitted_tokens(
    const PerTokenDrive& drive, const workflow::WorkflowPipeline& pipeline) {
  const std::string* token_output = nullptr;
  for (const auto& [name, output] : pipeline.spec.outputs) {
    if (output.role == metadata::WorkflowOutputRole::Tokens) {
      token_output = &name;
      break;
    }
  }
  if (!token_output) return std::vector<std::int64_t>{};
  // Appends still buffered are written into the copy only.
  VANTRO_TRY_ASSIGN(auto env, workflow::snapshot_value_env(drive.env_));
  auto appends = drive.appends_;
  // Only the environment, the rows and the append buffers are given; every other slot is null.
  workflow::PassTables copy_tables{&env, nullptr, nullptr, drive.rows_, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, &appends};
  VANTRO_TRY(workflow::flush_append_buffers(copy_tables));
  auto outputs = workflow::collect_workflow_outputs(pipeline, env);
  auto found = outputs.find(*token_output);
  // An emit with a valid length publishes the single row under its row name.
  if (found == outputs.end() && drive.rows_ == 1) found = outputs.find(*token_output + ".row.0");
  if (found == outputs.end()) return std::vector<std::int64_t>{};
  VANTRO_TRY_ASSIGN_CONTEXT(auto ids, found->second.to_vec_i64(), EngineError);
  return ids;
}

std::expected<void, EngineError> check_token_stream_identity(const workflow::WorkflowPipeline& pipeline,
                                                             const PerTokenDrive& drive,
                                                             std::span<const TokenId> committed) {
  VANTRO_TRY_ASSIGN(const auto emitted, per_token_drive_emitted_tokens(drive, pipeline));
  std::vector<TokenId> ids;
  ids.reserve(emitted.size());
  // `same` starts as length equality. The loop still converts every emitted id, so a range error
  // is reported even when lengths differ, and the `same &&` short-circuit keeps committed[i] from
  // being read past its end.
  bool same = emitted.size() == committed.size();
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    const auto v = emitted[i];
    // Ids below zero or above TokenId's maximum are refused before the narrowing cast.
    if (v < 0 || v > std::numeric_limits<TokenId>::max()) {
      return std::unexpected(EngineError::message(fmt::format("emitted token id {} is outside the 32-bit token range", v)));
    }
    ids.push_back(static_cast<TokenId>(v));
    same = same && ids.back() == committed[i];
  }
  if (same) return {};
  // The mismatch error gets the converted ids, not the raw 64-bit values.
  return std::unexpected(workflow::token_stream_mismatch(ids, "tokens", committed));
}

}  // namespace vantro::engine::turns
