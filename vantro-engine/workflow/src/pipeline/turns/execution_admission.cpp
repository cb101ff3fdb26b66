/*
 * Decides whether a package's speculative contract may run and, for candidate trees, proves the
 * execution plan. admit_candidate_tree_execution returns None when there is nothing to gate, and
 * DFlashUnavailable for DFlash proposals outside the one accepted shape. Candidate trees go
 * through two stages: candidate_tree_abi_refusal returns the first broken rule as text, and only
 * if it finds none does prove_candidate_tree build a CandidateTreeAdmission from the workflow's
 * invocations. A refusal from either stage becomes CandidateTreeUnavailable with the contract
 * version and the text, and unavailability_error turns such results into session errors.
 */
#include "pipeline/turns/execution_admission.hpp"

#include <fmt/format.h>

#include <vector>

#include "vantro/base/try.hpp"

namespace vantro::engine::turns {

namespace {

using metadata::InvokeStep;
using metadata::WorkflowStep;

// Every Invoke step naming `component`, anywhere in the tree (walked with an explicit stack).
std::vector<const InvokeStep*> invocations_of(const std::vector<WorkflowStep>& steps, const std::string& component) {
  // Children are pushed in reverse so they pop in authored order. A sequence's steps come first to
  // last, a loop's setup steps come before its body, and a branch's cases come before its default
  // step. The returned pointers point into steps and stay valid only while that tree does.
  std::vector<const InvokeStep*> found;
  std::vector<const WorkflowStep*> stack;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) stack.push_back(&*it);
  const auto push_all = [&](const std::vector<WorkflowStep>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) stack.push_back(&*it);
  };
  while (!stack.empty()) {
    const WorkflowStep* step = stack.back();
    stack.pop_back();
    if (const auto* invoke = std::get_if<InvokeStep>(step)) {
      if (invoke->component == component) found.push_back(invoke);
    } else if (const auto* seq = std::get_if<metadata::SequenceStep>(step)) {
      push_all(seq->steps);
    } else if (const auto* loop = std::get_if<metadata::LoopStep>(step)) {
      push_all(loop->steps);
      push_all(loop->setup);
    } else if (const auto* branch = std::get_if<metadata::BranchStep>(step)) {
      if (branch->default_step) stack.push_back(&**branch->default_step);
      for (auto it = branch->cases.rbegin(); it != branch->cases.rend(); ++it) stack.push_back(&it->second);
    }
  }
  return found;
}

// The first broken ABI rule of a candidate-tree contract, or nothing.
std::optional<std::string> candidate_tree_abi_refusal(const metadata::SpeculativeContract& contract,
                                                      const metadata::CandidateTreeProposal& tree,
                                                      const std::optional<metadata::WorkflowSpecWire>& workflow,
                                                      EngineDecodeBackend backend) {
  // Rules are tested in a fixed order and only the first broken one is returned: backend, then
  // version, accepted-path ownership, workflow presence and a tokens output, then the component
  // checks below.
  if (backend == EngineDecodeBackend::Native)
    return "backend Native is unsupported; the production candidate-tree executor uses the ORT component execution "
           "seam";
  if (contract.version != "1")
    return fmt::format("contract version '{}' is unsupported; this runtime implements exactly version '1'",
                       contract.version);
  if (std::holds_alternative<metadata::ComponentAcceptedPath>(contract.verification.accepted_path))
    return "component-owned accepted paths are unsupported; version-1 execution requires the declared runtime "
           "accepted-prefix binding";
  if (!workflow) return "the package has no pipeline.workflow execution graph";
  bool has_tokens = false;
  // Only the presence of at least one tokens output is checked here; prove_candidate_tree later
  // demands exactly one.
  for (const auto& [name, output] : workflow->outputs) has_tokens |= output.role == metadata::WorkflowOutputRole::Tokens;
  if (!has_tokens)
    return "the workflow does not declare an output with role 'tokens' required for candidate-tree generation";

  // Index 0 is the proposer and index 1 the target. Each must be declared, be an ONNX
  // implementation and be invoked exactly once anywhere in the step tree, and that single
  // invocation is kept for the binding checks below.
  const InvokeStep* invokes[2] = {nullptr, nullptr};
  const std::string* names[2] = {&contract.proposer, &contract.target};
  for (int i = 0; i < 2; ++i) {
    const std::string& name = *names[i];
    const auto it = workflow->components.find(name);
    if (it == workflow->components.end()) return fmt::format("component '{}' is undeclared", name);
    if (!std::holds_alternative<metadata::OnnxImplementation>(it->second.implementation))
      return fmt::format("component '{}' is not an ONNX artifact; binding/adapter candidate-tree components have no "
                         "production execution authority",
                         name);
    const auto found = invocations_of(workflow->steps, name);
    if (found.size() != 1)
      return fmt::format("component '{}' must have exactly one workflow invocation whose typed bindings define the "
                         "candidate-tree ABI",
                         name);
    invokes[i] = found.front();
  }

  // A role passes when the bindings map it to a port and that port is among the component's
  // declared inputs. The components.at lookup is reached only for the two components already found
  // in the loop above.
  const auto role_refusal = [&](const metadata::StringMap& bindings, const std::string& component,
                                std::string_view role) -> std::optional<std::string> {
    const auto it = bindings.find(std::string(role));
    if (it == bindings.end()) return fmt::format("candidate-tree role '{}' is absent for component '{}'", role, component);
    if (!workflow->components.at(component).ports.inputs.contains(it->second))
      return fmt::format("candidate-tree role '{}' selects absent input port '{}' on component '{}'", role, it->second,
                         component);
    return std::nullopt;
  };
  // The proposer needs only context_tokens; the target needs all five listed roles.
  if (auto r = role_refusal(contract.port_bindings, contract.proposer, "context_tokens")) return r;
  for (std::string_view role : {"context_tokens", "candidate_tokens", "ancestor_mask", "position_ids", "accepted_tokens"})
    if (auto r = role_refusal(contract.target_port_bindings, contract.target, role)) return r;

  // Every binding is checked, including roles beyond the required ones, so any port named by the
  // contract but left unbound by the invocation is refused.
  for (const auto& [role, port] : contract.port_bindings)
    if (!invokes[0]->inputs.contains(port))
      return fmt::format("candidate-tree proposer role '{}' selects input '{}', but its workflow invocation does not "
                         "bind that port",
                         role, port);
  for (const auto& [role, port] : contract.target_port_bindings)
    if (!invokes[1]->inputs.contains(port))
      return fmt::format("candidate-tree target role '{}' selects input '{}', but its workflow invocation does not "
                         "bind that port",
                         role, port);

  // Each topology alternative names its output through a member called output, so std::visit can
  // read it without knowing which alternative is held.
  const std::string& topology_output =
      std::visit([](const auto& t) -> const std::string& { return t.output; }, tree.topology);
  for (const std::string* port : {&tree.candidate_tokens, &topology_output})
    if (!invokes[0]->outputs.contains(*port))
      return fmt::format("candidate-tree proposer output '{}' is not bound by its workflow invocation", *port);
  const auto& verification = contract.verification;
  if (!invokes[1]->outputs.contains(verification.target_output.output))
    return fmt::format("candidate-tree target verifier output '{}' is not bound by its workflow invocation",
                       verification.target_output.output);
  // Probability outputs are checked only when the contract declares probabilities: the proposal
  // output on the proposer, the target output on the target.
  if (verification.probabilities) {
    if (!invokes[0]->outputs.contains(verification.probabilities->proposal.output))
      return fmt::format("candidate-tree proposal probability output '{}' is not bound by its workflow invocation",
                         verification.probabilities->proposal.output);
    if (!invokes[1]->outputs.contains(verification.probabilities->target.output))
      return fmt::format("candidate-tree target probability output '{}' is not bound by its workflow invocation",
                         verification.probabilities->target.output);
  }
  return std::nullopt;
}

// The proof stage after the ABI checks: the plan, or the first refusal text.
std::expected<CandidateTreeAdmission, std::string> prove_candidate_tree(const metadata::SpeculativeContract& contract,
                                                                        const metadata::CandidateTreeProposal& tree,
                                                                        const metadata::WorkflowSpecWire& workflow) {
  // Copies the contract's identity into the plan and then fills in the proven bindings. Each
  // helper result is either a value or refusal text, and the first refusal ends the proof.
  CandidateTreeAdmission plan;
  plan.version = contract.version;
  plan.proposer = contract.proposer;
  plan.target = contract.target;
  plan.max_proposal_width = contract.max_proposal_width;
  const auto proposer = find_component_invocation(workflow.steps, contract.proposer);
  const auto target = find_component_invocation(workflow.steps, contract.target);
  if (!proposer || !target) return std::unexpected(std::string("candidate-tree components are not invoked"));
  plan.proposer_location = proposer->location;
  plan.target_location = target->location;
  plan.proposer_inputs = proposer->step->inputs;
  plan.proposer_outputs = proposer->step->outputs;
  plan.target_inputs = target->step->inputs;
  plan.target_outputs = target->step->outputs;
  VANTRO_TRY_ASSIGN(plan.proposer_context_port,
                    require_protocol_role(contract.port_bindings, "context_tokens", contract.proposer));
  // Each target role's port is stored under the role name, so the later ports.at(role) lookups go
  // through this map.
  for (const char* role : kCandidateTreeRoles) {
    VANTRO_TRY_ASSIGN(auto port, require_protocol_role(contract.target_port_bindings, role, contract.target));
    plan.target_role_ports.emplace(role, std::move(port));
  }
  const bool mask = std::holds_alternative<metadata::AncestorMaskTopology>(tree.topology);
  plan.topology_kind = mask ? CandidateTreeTopologyKind::AncestorMask : CandidateTreeTopologyKind::ParentIndices;
  const std::string& topology_port = std::visit([](const auto& t) -> const std::string& { return t.output; }, tree.topology);
  VANTRO_TRY_ASSIGN(plan.candidate_tokens_value,
                    require_ssa_binding(plan.proposer_outputs, contract.proposer, tree.candidate_tokens));
  VANTRO_TRY_ASSIGN(plan.topology_value, require_ssa_binding(plan.proposer_outputs, contract.proposer, topology_port));

  // Looks up the target port of a role, then the value name the target invocation binds to that
  // port.
  const auto bound = [&](const char* role) -> const std::string& {
    return plan.target_inputs.at(plan.target_role_ports.at(role));
  };
  const auto& loc = plan.target_location;
  const auto& ports = plan.target_role_ports;
  VANTRO_TRY(prove_exact_ssa_input(workflow, loc, ports.at("candidate_tokens"), contract.proposer,
                                   tree.candidate_tokens, plan.candidate_tokens_value, bound("candidate_tokens")));
  // An ancestor-mask topology comes from the proposer and must reach the target input as that
  // exact value. With parent indices the target input must instead be a driver placeholder, and
  // position IDs and accepted tokens are placeholders in both cases.
  if (mask) {
    VANTRO_TRY(prove_exact_ssa_input(workflow, loc, ports.at("ancestor_mask"), contract.proposer, topology_port,
                                     plan.topology_value, bound("ancestor_mask")));
  } else {
    VANTRO_TRY(require_driver_placeholder(workflow, loc, ports.at("ancestor_mask"), bound("ancestor_mask"),
                                          "ancestor mask derived from the proved parent-index topology"));
  }
  VANTRO_TRY(require_driver_placeholder(workflow, loc, ports.at("position_ids"), bound("position_ids"),
                                        "position IDs derived from the proved candidate topology"));
  VANTRO_TRY(require_driver_placeholder(workflow, loc, ports.at("accepted_tokens"), bound("accepted_tokens"),
                                        "accepted-token context produced by runtime verification"));

  // std::get throws unless the accepted path holds RuntimeAcceptedPath; the ABI stage has already
  // refused ComponentAcceptedPath.
  plan.accepted_path_binding = std::get<metadata::RuntimeAcceptedPath>(contract.verification.accepted_path).binding;
  const auto& binding = plan.accepted_path_binding;
  // A binding that is a workflow input must be a driver placeholder. A binding produced by a
  // component output is refused so the accepted path has a single authority. A binding that is
  // neither passes without a check.
  if (workflow.inputs.contains(binding)) {
    VANTRO_TRY(require_driver_placeholder(workflow, loc, "speculative.verification.accepted_path", binding,
                                          "the runtime-selected accepted candidate tokens"));
  } else if (const auto producer = find_value_producer(workflow.steps, binding)) {
    return std::unexpected(fmt::format(
        "speculative.verification.accepted_path.binding '{}' collides with component '{}' output port '{}'; use an "
        "unowned runtime binding or an optional opaque literal placeholder so accepted-path publication has one "
        "authority",
        binding, producer->first, producer->second));
  }

  const auto& verification = contract.verification;
  VANTRO_TRY_ASSIGN(plan.verifier_output_value,
                    require_ssa_binding(plan.target_outputs, contract.target, verification.target_output.output));
  if (verification.probabilities) {
    VANTRO_TRY_ASSIGN(plan.proposal_probabilities_value,
                      require_ssa_binding(plan.proposer_outputs, contract.proposer,
                                          verification.probabilities->proposal.output));
    VANTRO_TRY_ASSIGN(plan.target_probabilities_value,
                      require_ssa_binding(plan.target_outputs, contract.target,
                                          verification.probabilities->target.output));
  }

  VANTRO_TRY_ASSIGN(auto seam, prove_control_seam(workflow.steps, contract.proposer, contract.target));
  plan.control_provenance = std::move(seam.provenance);
  plan.seam_in_loop_body = seam.in_loop_body;

  std::vector<std::string> token_outputs;
  for (const auto& [name, output] : workflow.outputs)
    if (output.role == metadata::WorkflowOutputRole::Tokens) token_outputs.push_back(name);
  // The ABI stage only required at least one tokens output; here two or more are refused as well,
  // and the message reports the count, e.g. 2.
  if (token_outputs.size() != 1)
    return std::unexpected(fmt::format(
        "candidate-tree generation requires exactly one workflow output with role 'tokens', but the authored workflow "
        "declares {}",
        token_outputs.size()));
  VANTRO_TRY_ASSIGN(auto canonical, prove_canonical_token_output(workflow, binding, token_outputs.front(), loc));
  plan.canonical_token_output = std::move(canonical.output);
  plan.token_emit_sites = std::move(canonical.sites);
  VANTRO_TRY_ASSIGN(plan.rollback_participants, resolve_candidate_tree_rollback_state(contract, workflow));
  return plan;
}

}  // namespace

// Maps only the two unavailable alternatives to session errors, so None and an admitted plan yield
// no error. DFlash errors carry just the version.
std::optional<WorkflowSessionError> WorkflowExecutionAdmission::unavailability_error() const {
  if (const auto* t = std::get_if<CandidateTreeUnavailable>(&value))
    return WorkflowSessionError{WorkflowSessionError::CandidateTreeExecutionUnavailable{t->version, t->reason}};
  if (const auto* d = std::get_if<DFlashUnavailable>(&value))
    return WorkflowSessionError{WorkflowSessionError::DFlashExecutionUnavailable{d->version}};
  return std::nullopt;
}

WorkflowExecutionAdmission admit_candidate_tree_execution(const std::optional<metadata::SpeculativeContract>& contract,
                                                          const std::optional<metadata::WorkflowSpecWire>& workflow,
                                                          EngineDecodeBackend backend) {
  using A = WorkflowExecutionAdmission;
  // With no contract there is nothing to gate, which is reported as None rather than as a refusal.
  if (!contract) return A{A::None{}};
  if (const auto* dflash = std::get_if<metadata::DflashFlatBlockProposal>(&contract->proposal_execution)) {
    const bool base = std::holds_alternative<metadata::BaseStructure>(dflash->structure);
    // DFlash passes as None only with version "1", a base structure and a non-Native backend.
    // Every other combination is unavailable and carries the DFlash version, not the contract's.
    if (dflash->version == "1" && backend != EngineDecodeBackend::Native && base) return A{A::None{}};
    return A{A::DFlashUnavailable{dflash->version}};
  }
  const auto* tree = std::get_if<metadata::CandidateTreeProposal>(&contract->proposal_execution);
  // Any other proposal kind is not gated here.
  if (!tree) return A{A::None{}};
  if (auto reason = candidate_tree_abi_refusal(*contract, *tree, workflow, backend))
    return A{A::CandidateTreeUnavailable{contract->version, std::move(*reason)}};
  // workflow is dereferenced only after the ABI stage, which refuses an absent workflow.
  auto plan = prove_candidate_tree(*contract, *tree, *workflow);
  if (!plan) return A{A::CandidateTreeUnavailable{contract->version, std::move(plan.error())}};
  return A{A::CandidateTree{std::move(*plan)}};
}

}  // namespace vantro::engine::turns
