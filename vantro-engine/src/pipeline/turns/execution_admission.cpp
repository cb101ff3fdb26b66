/*
 * Decides, before anything runs, whether a package's speculative contract can be executed here,
 * and returns the answer as a WorkflowExecutionAdmission value instead of failing.
 * admit_candidate_tree_execution sends DFlash flat-block proposals to a version, backend and
 * structure test, and candidate-tree proposals to candidate_tree_abi_refusal. That check covers
 * the backend, the contract version, the accepted-path form and the workflow's tokens output. It
 * then requires proposer and target to be ONNX components, each invoked exactly once, with every
 * role port and output bound. invocations_of finds those single invocations by walking the step
 * tree, and unavailability_error turns the two refusal variants into WorkflowSessionError values
 * for callers.
 */
#include "pipeline/turns/execution_admission.hpp"

#include <fmt/format.h>

#include <vector>

namespace vantro::engine::turns {

namespace {

using metadata::InvokeStep;
using metadata::WorkflowStep;

// Every Invoke step naming `component`, anywhere in the tree (walked with an explicit stack).
std::vector<const InvokeStep*> invocations_of(const std::vector<WorkflowStep>& steps, const std::string& component) {
  // Each matching Invoke is collected in visiting order; steps of any kind other than Invoke,
  // Sequence, Loop or Branch are neither collected nor descended into.
  std::vector<const InvokeStep*> found;
  std::vector<const WorkflowStep*> stack;
  // Pushing in reverse means the last push is the first step, so popping visits the top-level
  // steps in their declared order.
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
      // Body steps are pushed before setup, so setup is popped first and its invocations come
      // before the body's in the result.
      push_all(loop->steps);
      push_all(loop->setup);
    } else if (const auto* branch = std::get_if<metadata::BranchStep>(step)) {
      // The default is pushed before the cases, which are pushed in reverse, so the cases are
      // visited in order and the default last.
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
  // The checks run in a fixed order, and the first failure is the reason returned; a Native
  // backend is refused even when the workflow is absent.
  if (backend == EngineDecodeBackend::Native)
    return "backend Native is unsupported; the production candidate-tree executor uses the ORT component execution "
           "seam";
  // An exact string comparison, so a version such as "1.0" is refused.
  if (contract.version != "1")
    return fmt::format("contract version '{}' is unsupported; this runtime implements exactly version '1'",
                       contract.version);
  if (std::holds_alternative<metadata::ComponentAcceptedPath>(contract.verification.accepted_path))
    return "component-owned accepted paths are unsupported; version-1 execution requires the declared runtime "
           "accepted-prefix binding";
  if (!workflow) return "the package has no pipeline.workflow execution graph";
  bool has_tokens = false;
  // Any single output with role Tokens is enough; a workflow with no outputs leaves has_tokens
  // false and is refused.
  for (const auto& [name, output] : workflow->outputs) has_tokens |= output.role == metadata::WorkflowOutputRole::Tokens;
  if (!has_tokens)
    return "the workflow does not declare an output with role 'tokens' required for candidate-tree generation";

  // Index 0 is the proposer and index 1 the target; the port and output checks below rely on this
  // order.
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
    // Both zero and several invocations are refused; for example, a target invoked once in loop
    // setup and once in the body yields two.
    if (found.size() != 1)
      return fmt::format("component '{}' must have exactly one workflow invocation whose typed bindings define the "
                         "candidate-tree ABI",
                         name);
    invokes[i] = found.front();
  }

  // A role passes only if it is a key in the bindings and its port is a declared input of the
  // component; .at cannot miss here because the loop above already found both components.
  const auto role_refusal = [&](const metadata::StringMap& bindings, const std::string& component,
                                std::string_view role) -> std::optional<std::string> {
    const auto it = bindings.find(std::string(role));
    if (it == bindings.end()) return fmt::format("candidate-tree role '{}' is absent for component '{}'", role, component);
    if (!workflow->components.at(component).ports.inputs.contains(it->second))
      return fmt::format("candidate-tree role '{}' selects absent input port '{}' on component '{}'", role, it->second,
                         component);
    return std::nullopt;
  };
  // The proposer needs only context_tokens, while the target needs all five roles.
  if (auto r = role_refusal(contract.port_bindings, contract.proposer, "context_tokens")) return r;
  for (std::string_view role : {"context_tokens", "candidate_tokens", "ancestor_mask", "position_ids", "accepted_tokens"})
    if (auto r = role_refusal(contract.target_port_bindings, contract.target, role)) return r;

  // Every role in the map is checked, including roles beyond the required ones, against the ports
  // the single invocation actually binds.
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

  // Each topology alternative carries an output member, so the visit yields its name whichever
  // alternative is held.
  const std::string& topology_output =
      std::visit([](const auto& t) -> const std::string& { return t.output; }, tree.topology);
  for (const std::string* port : {&tree.candidate_tokens, &topology_output})
    if (!invokes[0]->outputs.contains(*port))
      return fmt::format("candidate-tree proposer output '{}' is not bound by its workflow invocation", *port);
  const auto& verification = contract.verification;
  if (!invokes[1]->outputs.contains(verification.target_output.output))
    return fmt::format("candidate-tree target verifier output '{}' is not bound by its workflow invocation",
                       verification.target_output.output);
  // Probability outputs are optional; when they are declared, the proposal side must be bound by
  // the proposer's invocation and the target side by the target's.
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

}  // namespace

// None and CandidateTree give nothing; a DFlash refusal carries only its version into the error,
// because that variant holds no reason.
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
  // A package without a speculative contract is admitted for plain execution.
  if (!contract) return A{A::None{}};
  if (const auto* dflash = std::get_if<metadata::DflashFlatBlockProposal>(&contract->proposal_execution)) {
    const bool base = std::holds_alternative<metadata::BaseStructure>(dflash->structure);
    // DFlash is admitted, as None, only for version "1" on a non-Native backend with base
    // structure; any other combination is refused with its version.
    if (dflash->version == "1" && backend != EngineDecodeBackend::Native && base) return A{A::None{}};
    return A{A::DFlashUnavailable{dflash->version}};
  }
  const auto* tree = std::get_if<metadata::CandidateTreeProposal>(&contract->proposal_execution);
  // A proposal execution that is neither DFlash nor a candidate tree is admitted as None.
  if (!tree) return A{A::None{}};
  // The refusal carries the contract's version together with the first broken ABI rule.
  if (auto reason = candidate_tree_abi_refusal(*contract, *tree, workflow, backend))
    return A{A::CandidateTreeUnavailable{contract->version, std::move(*reason)}};
  // The dataflow and control proofs that build the execution plan are not part of this build, so a
  // contract that passes the ABI checks is still refused rather than run without its plan.
  return A{A::CandidateTreeUnavailable{
      contract->version, "the candidate-tree dataflow and control-seam proofs are not available in this runtime"}};
}

}  // namespace vantro::engine::turns
