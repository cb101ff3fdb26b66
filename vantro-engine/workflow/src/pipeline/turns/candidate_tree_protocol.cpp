/*
 * Counts how often a component is invoked in a workflow step tree, looks up protocol roles and SSA
 * output bindings, and maps state-service port aliases back to component ports.
 * `count_component_invocations` and `count_in` recurse into each other through sequences, loops
 * and branches. `resolve_candidate_tree_rollback_state` checks two things. Each rollback name in
 * the speculative contract must lower to a cell with a final writer. Each state that the proposer
 * or target can write must be listed. `collect_candidate_tree_rollback_participants` then clones
 * the current workflow value feeding each listed state's port. Port lookups scan the state-service
 * groups in map order and skip read-only aliases.
 */
#include "pipeline/turns/candidate_tree_protocol.hpp"

#include <fmt/format.h>

#include "pipeline/workflow/values.hpp"
#include "vantro/base/try.hpp"
#include "vantro/metadata/step_queries.hpp"

namespace vantro::engine::turns {

namespace {

using metadata::WorkflowStep;

// Loop and branch nesting in authored workflows is bounded by the schema reader's depth limit, so
// the recursion here is too.
std::uint64_t count_in(const std::string& component, const std::vector<WorkflowStep>& steps) {
  std::uint64_t n = 0;
  // Sums each sibling step's count; an empty list gives 0.
  for (const auto& s : steps) n += count_component_invocations(component, s);
  return n;
}

}  // namespace

std::uint64_t count_component_invocations(const std::string& component, const WorkflowStep& step) {
  // `WorkflowStep` is cast to its variant base so that `std::visit` sees a plain `std::variant`.
  return std::visit(
      [&](const auto& s) -> std::uint64_t {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, metadata::InvokeStep>) {
          // Only an exact name match counts, so each Invoke contributes 0 or 1.
          return s.component == component ? 1 : 0;
        } else if constexpr (std::is_same_v<S, metadata::SequenceStep>) {
          return count_in(component, s.steps);
        } else if constexpr (std::is_same_v<S, metadata::LoopStep>) {
          // The setup and body are each counted once, so this is a count of invocation sites, not
          // of iterations run.
          return count_in(component, s.setup) + count_in(component, s.steps);
        } else if constexpr (std::is_same_v<S, metadata::BranchStep>) {
          std::uint64_t n = 0;
          // Every case is summed even though at most one runs. For example, a component invoked in
          // two cases and in the default counts 3.
          for (const auto& [key, c] : s.cases) n += count_component_invocations(component, c);
          // `default_step` is an optional holding an indirection, hence the double dereference.
          if (s.default_step) n += count_component_invocations(component, **s.default_step);
          return n;
        } else {
          // Any other step kind holds no invocation and contributes 0.
          return 0;
        }
      },
      static_cast<const WorkflowStep::variant&>(step));
}

std::uint64_t count_component_invocations(const std::string& component, const std::vector<WorkflowStep>& steps) {
  return count_in(component, steps);
}

std::expected<std::string, std::string> require_protocol_role(const metadata::StringMap& roles, const std::string& role,
                                                               const std::string& component) {
  // The role map is keyed by role name. A missing role is an error naming the component.
  if (const auto it = roles.find(role); it != roles.end()) return it->second;
  return std::unexpected(
      fmt::format("candidate-tree component '{}' is missing required protocol role '{}'", component, role));
}

std::expected<std::string, std::string> require_ssa_binding(const metadata::StringMap& outputs,
                                                            const std::string& component, const std::string& port) {
  // The outputs map is keyed by port name, and the value is the workflow SSA name bound to it.
  if (const auto it = outputs.find(port); it != outputs.end()) return it->second;
  return std::unexpected(fmt::format("candidate-tree output '{}::{}' has no workflow SSA binding", component, port));
}

std::string canonical_emit_binding_error(const std::string& site, const std::string& binding, const std::string& inner) {
  return fmt::format("candidate-tree canonical generated-token emit at {} does not consume accepted-path binding '{}': {}",
                     site, binding, inner);
}

StatePortUse state_port_use(const metadata::StatePortAlias& alias) {
  // `marked` is true only for a ReadOnly alias, so every marked port is one the component cannot
  // write.
  return {alias.input, alias.access == metadata::StatePortAccess::ReadOnly};
}

std::optional<StatePortUse> lookup_component_port(const metadata::WorkflowSpecWire& workflow,
                                                  const std::string& component, const std::string& state) {
  // Without a serving section there are no state groups, so no port exists.
  if (!workflow.serving) return std::nullopt;
  for (const auto& [group_name, group] : workflow.serving->state_service.groups) {
    const auto ports = group.ports.find(component);
    if (ports == group.ports.end()) continue;
    const auto it = ports->second.find(state);
    if (it == ports->second.end()) continue;
    // A read-only alias is passed over and the scan goes on to later groups. The first writable
    // match wins.
    if (auto use = state_port_use(it->second); !use.marked) return use;
  }
  return std::nullopt;
}

std::optional<std::string> lookup_component_port_name(const metadata::WorkflowSpecWire& workflow,
                                                      const std::string& component, const std::string& port) {
  if (!workflow.serving) return std::nullopt;
  for (const auto& [group_name, group] : workflow.serving->state_service.groups) {
    const auto ports = group.ports.find(component);
    if (ports == group.ports.end()) continue;
    for (const auto& [state, alias] : ports->second) {
      const auto use = state_port_use(alias);
      // This is the reverse lookup: it returns the state name whose writable alias uses `port`.
      if (!use.marked && use.port == port) return state;
    }
  }
  return std::nullopt;
}

std::expected<std::vector<RollbackParticipant>, std::string> resolve_candidate_tree_rollback_state(
    const metadata::SpeculativeContract& contract, const metadata::WorkflowSpecWire& workflow) {
  // Lowering failure is reported as its error text.
  auto lowered = metadata::lower_workflow(workflow);
  if (!lowered) return std::unexpected(lowered.error().text());
  std::vector<RollbackParticipant> participants;
  for (const auto& name : contract.rollback_state) {
    const auto it = lowered->cells.find(name);
    if (it == lowered->cells.end())
      return std::unexpected(fmt::format("candidate-tree rollback participant '{}' is unresolved", name));
    // A `monostate` final writer means no step writes the cell's final value.
    if (std::holds_alternative<std::monostate>(it->second.final_writer))
      return std::unexpected(fmt::format("candidate-tree rollback participant '{}' has no canonical final writer", name));
    // Participants keep the iteration order of `contract.rollback_state`.
    participants.push_back(it->second);
  }
  if (workflow.serving) {
    for (const auto& [group_name, group] : workflow.serving->state_service.groups) {
      for (const std::string* component : {&contract.proposer, &contract.target}) {
        const auto ports = group.ports.find(*component);
        if (ports == group.ports.end()) continue;
        for (const auto& [state, alias] : ports->second) {
          // Every writable alias of the proposer or target must be a listed rollback state. A
          // writable state 'kv' that the contract omits fails; a read-only alias never fails.
          if (state_port_use(alias).marked || contract.rollback_state.contains(state)) continue;
          return std::unexpected(fmt::format(
              "candidate-tree component '{}' mutates state '{}', but speculative.rollback_state omits it", *component,
              state));
        }
      }
    }
  }
  return participants;
}

std::expected<std::map<std::string, workflow::WorkflowValue>, EngineError> collect_candidate_tree_rollback_participants(
    const metadata::SpeculativeContract& contract, const metadata::WorkflowSpecWire& workflow,
    const workflow::ValueEnv& values) {
  std::map<std::string, workflow::WorkflowValue> out;
  // Without a serving section no port resolves, so the result is an empty map rather than an
  // error.
  if (!workflow.serving) return out;
  for (const auto& name : contract.rollback_state) {
    std::optional<std::string> value_name;
    // The proposer is tried before the target. The first component with a writable port for this
    // state ends the search, even if its input has no invocation binding.
    for (const std::string* component : {&contract.proposer, &contract.target}) {
      const auto use = lookup_component_port(workflow, *component, name);
      if (!use) continue;
      value_name = metadata::find_invocation_input_binding(workflow.steps, *component, use->port);
      break;
    }
    // A state with no resolvable input binding is skipped, not reported.
    if (!value_name) continue;
    const auto* value = values.get(*value_name);
    if (!value)
      return std::unexpected(workflow::workflow_error(fmt::format(
          "candidate-tree rollback participant '{}' starts from unavailable workflow value '{}'", name, *value_name)));
    // The clone is stored under the rollback state's name, not under the workflow value's name.
    VANTRO_TRY_ASSIGN(auto copy, workflow::clone_value(*value));
    out.emplace(name, std::move(copy));
  }
  return out;
}

// `operator[]` inserts 0 for a new name first, so the first use yields 1.
void count_name_use(std::map<std::string, std::uint64_t>& counts, const std::string& name) { ++counts[name]; }

}  // namespace vantro::engine::turns
