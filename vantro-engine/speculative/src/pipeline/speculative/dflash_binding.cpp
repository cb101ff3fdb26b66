/*
 * Resolves how a DFlash speculative contract is wired into a workflow, and gathers the host-side
 * tensors its rollback state needs. Resolution accepts only flat-block version 1 with base
 * structure. It requires both proposer and target to be invoked, and finds the single target input
 * port bound to a declared prompt_tokens input. The state-access lookups map a component's port to
 * the read-write state it carries, or a state to its output port. Two functions turn rollback
 * states into TensorHostView entries: one keyed by state name from workflow values, the other
 * keyed by bound value name from transaction-local values.
 */
#include "pipeline/speculative/dflash_binding.hpp"

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/display.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Renders an optional in the Some("…")/None form used inside the structure text of the refusal.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", display::quoted(*value)) : std::string("None");
}

}  // namespace

// A host-resident tensor is borrowed, so it must outlive the view. Any other tensor is copied to
// host into a shared owner, so copies of the view share that one host copy.
std::expected<TensorHostView, EngineError> TensorHostView::of(const ort::OrtTensor& tensor) {
  TensorHostView view;
  VANTRO_TRY_ASSIGN(const bool host, tensor.memory_device());
  if (host) {
    view.borrowed_ = &tensor;
    return view;
  }
  VANTRO_TRY_ASSIGN(auto copy, tensor.copy_to_host());
  view.owned_ = std::make_shared<ort::OrtTensor>(std::move(copy));
  return view;
}

// Anything other than SelectorConvolutionV1 prints as "Base". The doubled braces are fmt escapes
// for literal braces.
std::string dflash_structure_text(const metadata::DFlashStructure& structure) {
  const auto* selector = std::get_if<metadata::SelectorConvolutionV1>(&structure);
  if (!selector) return "Base";
  const auto& s = selector->selector;
  const auto& c = selector->convolution;
  return fmt::format(
      "SelectorConvolutionV1 {{ selector: DFlashSelectorContract {{ selected_tokens_output: {}, candidate_ids_output: "
      "{}, conditional_probabilities_output: {}, top_k: {}, rank: {} }}, convolution: DFlashConvolutionContract {{ "
      "kernel_size: {}, group_size: {}, first_position_reads_anchor: {} }} }}",
      display::quoted(s.selected_tokens_output), display::quoted(s.candidate_ids_output),
      optional_text(s.conditional_probabilities_output), s.top_k, s.rank, c.kernel_size, c.group_size,
      c.first_position_reads_anchor);
}

std::expected<DFlashExecutionBinding, EngineError> resolve_dflash_execution(const metadata::SpeculativeContract& contract,
                                                                            const DFlashWorkflowView& workflow) {
  const auto* flat = std::get_if<metadata::DflashFlatBlockProposal>(&contract.proposal_execution);
  if (!flat) {
    return std::unexpected(EngineError::static_message(
        "speculative.proposal_execution is not dflash_flat_block; candidate-tree, chained, and generic block "
        "contracts are independent proposal forms"));
  }
  // The version is compared as text, so only the exact string "1" passes.
  if (flat->version != "1" || !std::holds_alternative<metadata::BaseStructure>(flat->structure)) {
    return std::unexpected(fail(fmt::format(
        "this runtime executes only DFlash flat-block version 1 with structure base; version {} / {} must be refused "
        "at admission",
        flat->version, dflash_structure_text(flat->structure))));
  }
  const auto proposer = workflow.invocations.find(contract.proposer);
  if (proposer == workflow.invocations.end()) {
    return std::unexpected(fail(fmt::format(
        "DFlash proposer '{}' is never invoked by the workflow, so its explicit bindings cannot be resolved",
        contract.proposer)));
  }
  const auto target = workflow.invocations.find(contract.target);
  if (target == workflow.invocations.end()) {
    return std::unexpected(fail(fmt::format(
        "DFlash target '{}' is never invoked by the workflow, so hidden and verifier outputs cannot be resolved",
        contract.target)));
  }
  // Collects every target input whose bound value is a declared input with the PromptTokens role.
  // For example, with input_ids bound to "prompt" (declared PromptTokens) and past bound to "kv",
  // the only port found is input_ids.
  std::vector<std::string> prompt_ports;
  for (const auto& [port, value] : target->second.inputs) {
    const auto input = workflow.declared_inputs.find(value);
    if (input != workflow.declared_inputs.end() && input->second == metadata::RuntimeInputRole::PromptTokens) {
      prompt_ports.push_back(port);
    }
  }
  // Zero or several matches are both refused, and the error lists the ports that were found.
  if (prompt_ports.size() != 1) {
    std::string listed;
    for (const auto& port : prompt_ports) listed += (listed.empty() ? "" : ", ") + display::quoted(port);
    return std::unexpected(fail(fmt::format(
        "DFlash target '{}' must bind exactly one declared runtime prompt_tokens input; found [{}]. The verifier token "
        "port is semantic metadata, never inferred from a port name.",
        contract.target, listed)));
  }
  // The binding keeps pointers into `contract`, so the contract must outlive it.
  return DFlashExecutionBinding{prompt_ports.front(), target->second, proposer->second, &contract, flat};
}

// Gives the value name bound to a port of the proposer or target only. If both components have the
// same name, the proposer's bindings are used.
std::optional<std::string> dflash_bound_value(const DFlashPlanView& plan, std::string_view component,
                                              std::string_view port) {
  if (!plan.contract) return std::nullopt;
  const workflow::PortBindings* bindings = nullptr;
  if (component == plan.contract->proposer) {
    bindings = &plan.proposer_inputs;
  } else if (component == plan.contract->target) {
    bindings = &plan.target_inputs;
  } else {
    return std::nullopt;
  }
  const auto it = bindings->find(std::string(port));
  if (it == bindings->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> read_write_state_of_port(const DFlashWorkflowView& workflow, std::string_view component,
                                                    std::string_view port) {
  if (!workflow.state_access) return std::nullopt;
  // Groups are searched in order and read-only accesses are skipped. The first read-write access
  // on the port gives its state.
  for (const auto& group : *workflow.state_access) {
    const auto accesses = group.find(component);
    if (accesses == group.end()) continue;
    for (const auto& access : accesses->second) {
      if (access.input_port == port && !access.read_only) return access.state;
    }
  }
  return std::nullopt;
}

// Unlike the port lookup, this ignores read_only. It returns the first access to `state` that
// names an output port.
std::optional<std::string> state_output_port(const DFlashWorkflowView& workflow, std::string_view component,
                                             std::string_view state) {
  if (!workflow.state_access) return std::nullopt;
  for (const auto& group : *workflow.state_access) {
    const auto accesses = group.find(component);
    if (accesses == group.end()) continue;
    for (const auto& access : accesses->second) {
      if (access.state == state && access.output_port) return access.output_port;
    }
  }
  return std::nullopt;
}

std::expected<DFlashParticipants, EngineError> collect_dflash_rollback_participants(const DFlashPlanView& plan,
                                                                                    const DFlashWorkflowView& workflow,
                                                                                    const workflow::ValueEnv& values) {
  DFlashParticipants participants;
  // Without a contract there is nothing to roll back, so the result is empty rather than an error.
  if (!plan.contract) return participants;
  // The target is listed before the proposer. Within one group, a state bound read-write by both
  // therefore takes the target's value. An earlier group still wins over a later one.
  const std::pair<const std::string*, const workflow::PortBindings*> components[] = {
      {&plan.contract->target, &plan.target_inputs}, {&plan.contract->proposer, &plan.proposer_inputs}};
  for (const auto& state : plan.contract->rollback_state) {
    std::optional<std::string> value_name;
    if (workflow.state_access) {
      for (const auto& group : *workflow.state_access) {
        for (const auto& [component, bindings] : components) {
          const auto accesses = group.find(*component);
          if (accesses == group.end()) continue;
          for (const auto& access : accesses->second) {
            // Only a read-write access whose input port is actually bound can name the starting
            // value. The breaks below stop at the first such match.
            if (access.state != state || access.read_only) continue;
            const auto bound = bindings->find(access.input_port);
            if (bound == bindings->end()) continue;
            value_name = bound->second;
            break;
          }
          if (value_name) break;
        }
        if (value_name) break;
      }
    }
    if (!value_name) {
      return std::unexpected(
          fail(fmt::format("DFlash rollback participant '{}' has no read-write target or proposer input binding", state)));
    }
    const auto* value = values.get(*value_name);
    if (!value) {
      return std::unexpected(fail(fmt::format("DFlash rollback participant '{}' starts from unavailable workflow value '{}'",
                                              state, *value_name)));
    }
    // Copies device tensors to host. A state listed twice in rollback_state is overwritten by the
    // same value.
    VANTRO_TRY_ASSIGN(auto view, TensorHostView::of(*value));
    participants.insert_or_assign(state, std::move(view));
  }
  return participants;
}

std::expected<void, EngineError> bind_dflash_rollback_inputs(
    const DFlashPlanView& plan, const DFlashWorkflowView& workflow,
    const workflow::ValueEnv& transaction_local, std::map<std::string, TensorHostView, std::less<>>& inputs) {
  if (!plan.contract) return {};
  const std::pair<const std::string*, const workflow::PortBindings*> components[] = {
      {&plan.contract->target, &plan.target_inputs}, {&plan.contract->proposer, &plan.proposer_inputs}};
  // Each bound port that carries read-write state has its input replaced, under its bound value
  // name, by the transaction-local value named by the state. For example, target port past bound
  // to kv_in with state kv gives inputs["kv_in"] = view of transaction-local kv.
  for (const auto& [component, bindings] : components) {
    for (const auto& [port, value_name] : *bindings) {
      const auto state = read_write_state_of_port(workflow, *component, port);
      // Ports without read-write state keep whatever the caller already bound.
      if (!state) continue;
      const auto* local = transaction_local.get(*state);
      if (!local) {
        return std::unexpected(fail(fmt::format(
            "DFlash component '{}' reads rollback state '{}', which has no transaction-local value", *component, *state)));
      }
      VANTRO_TRY_ASSIGN(auto view, TensorHostView::of(*local));
      inputs.insert_or_assign(value_name, std::move(view));
    }
  }
  return {};
}

}  // namespace vantro::engine::speculative
