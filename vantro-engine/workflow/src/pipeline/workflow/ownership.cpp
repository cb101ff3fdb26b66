/*
 * Finds the first invocation of a component in a workflow step tree and uses it to work out which
 * values a speculative proposer and its target share. Two mutually recursive helpers walk the tree
 * depth first and return the invocation's input and output maps as pointers into the workflow, so
 * a result is valid only while that workflow lives. Borrowed-state resolution maps each read-only
 * state alias of a borrower to the value that the owning component's invocation binds to its
 * writing output. Ownership resolution gathers value names according to the proposal kind, and
 * uses borrowed-state resolution for MTP proposals.
 */
#include "pipeline/workflow/ownership.hpp"

#include <fmt/format.h>

namespace vantro::engine::workflow {
namespace {

using metadata::WorkflowStep;

// Forward declaration needed because this function and the list search call each other.
std::optional<ComponentInvocation> find_in(const WorkflowStep& step, std::string_view component);

std::optional<ComponentInvocation> find_in_list(const std::vector<WorkflowStep>& steps, std::string_view component) {
  for (const auto& step : steps) {
    if (auto found = find_in(step, component)) return found;
  }
  return std::nullopt;
}

std::optional<ComponentInvocation> find_in(const WorkflowStep& step, std::string_view component) {
  return std::visit(
      [&](const auto& s) -> std::optional<ComponentInvocation> {
        using S = std::decay_t<decltype(s)>;
        // Search order: a sequence's children in order, a loop's setup before its body, a branch's
        // cases in map order and then its default; any other step kind yields nothing, so
        // invocations nested in it are not found.
        if constexpr (std::is_same_v<S, metadata::SequenceStep>) {
          return find_in_list(s.steps, component);
        } else if constexpr (std::is_same_v<S, metadata::InvokeStep>) {
          // Points at the step's own maps, not copies.
          if (s.component == component) return ComponentInvocation{&s.inputs, &s.outputs};
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, metadata::LoopStep>) {
          if (auto found = find_in_list(s.setup, component)) return found;
          return find_in_list(s.steps, component);
        } else if constexpr (std::is_same_v<S, metadata::BranchStep>) {
          for (const auto& [key, child] : s.cases) {
            if (auto found = find_in(child, component)) return found;
          }
          if (s.default_step) return find_in(**s.default_step, component);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      static_cast<const WorkflowStep::variant&>(step));
}

// Adds every value bound to any input or output of the component's first invocation; a component
// that is never invoked adds nothing.
void add_all_bindings(const metadata::WorkflowSpecWire& workflow, const std::string& component,
                      std::unordered_set<std::string>& out) {
  auto invocation = find_component_invocation(workflow.steps, component);
  if (!invocation) return;
  for (const auto& [port, value] : *invocation->inputs) out.insert(value);
  for (const auto& [port, value] : *invocation->outputs) out.insert(value);
}

void add_output(const std::optional<ComponentInvocation>& invocation, const std::string& port,
                std::unordered_set<std::string>& out) {
  if (!invocation) return;
  if (auto it = invocation->outputs->find(port); it != invocation->outputs->end()) out.insert(it->second);
}

}  // namespace

std::optional<ComponentInvocation> find_component_invocation(const std::vector<WorkflowStep>& steps,
                                                             std::string_view component) {
  return find_in_list(steps, component);
}

std::expected<std::unordered_map<std::string, std::string>, EngineError> resolve_borrowed_state(
    const metadata::WorkflowSpecWire& workflow, std::string_view borrower, std::string_view preferred_owner) {
  std::unordered_map<std::string, std::string> out;
  // A workflow with no serving section borrows nothing, and this is an empty result rather than an
  // error.
  if (!workflow.serving) return out;
  for (const auto& [group_name, group] : workflow.serving->state_service.groups) {
    auto entry = group.ports.find(std::string(borrower));
    if (entry == group.ports.end()) continue;
    for (const auto& [cell, alias] : entry->second) {
      // Only read-only aliases are borrowed; any other access mode is skipped.
      if (alias.access != metadata::StatePortAccess::ReadOnly) continue;
      const std::string* owner = nullptr;
      const metadata::StatePortAlias* owner_alias = nullptr;
      // A candidate owns the cell only if it is not the borrower and declares the same cell
      // read-write with an output port.
      auto owns = [&](const std::string& component) -> const metadata::StatePortAlias* {
        if (component == borrower) return nullptr;
        auto ports = group.ports.find(component);
        if (ports == group.ports.end()) return nullptr;
        auto a = ports->second.find(cell);
        if (a == ports->second.end() || a->second.access != metadata::StatePortAccess::ReadWrite || !a->second.output) {
          return nullptr;
        }
        return &a->second;
      };
      // The preferred owner wins when it qualifies; otherwise the first qualifying component in
      // group.ports iteration order is used.
      if (auto preferred = group.ports.find(std::string(preferred_owner)); preferred != group.ports.end()) {
        if (const auto* a = owns(preferred->first)) {
          owner = &preferred->first;
          owner_alias = a;
        }
      }
      for (auto it = group.ports.begin(); !owner && it != group.ports.end(); ++it) {
        if (const auto* a = owns(it->first)) {
          owner = &it->first;
          owner_alias = a;
        }
      }
      if (!owner) {
        return std::unexpected(EngineError::message(fmt::format(
            "component '{}' borrows state cell '{}' read-only, but no other component in its service group owns that "
            "cell read-write and publishes it; a borrowed cache with no owner would be read as the seed the pass began "
            "with, which is not what the package declared",
            borrower, cell)));
      }
      auto invocation = find_component_invocation(workflow.steps, *owner);
      if (!invocation) {
        return std::unexpected(EngineError::message(fmt::format(
            "state cell '{}' is owned by component '{}', which the workflow never invokes, so '{}' has nothing to borrow",
            cell, *owner, borrower)));
      }
      // The owns check has already required that this output be present, so dereferencing it is
      // guarded.
      auto bound = invocation->outputs->find(*owner_alias->output);
      if (bound == invocation->outputs->end()) {
        return std::unexpected(EngineError::message(fmt::format(
            "component '{}' owns state cell '{}' through output port '{}', which its invocation does not bind to a value",
            *owner, cell, *owner_alias->output)));
      }
      // Keyed by the borrower's input port; if a later group aliases the same input, its value
      // replaces the earlier one.
      out.insert_or_assign(alias.input, bound->second);
    }
  }
  return out;
}

std::unordered_set<std::string> resolve_state_cell_ownership(const metadata::SpeculativeContract* speculative,
                                                             const metadata::WorkflowSpecWire& workflow) {
  std::unordered_set<std::string> out;
  // Without a speculative contract nothing is shared.
  if (!speculative) return out;
  const auto target = find_component_invocation(workflow.steps, speculative->target);
  std::visit(
      [&](const auto& proposal) {
        using P = std::decay_t<decltype(proposal)>;
        // Chained proposals share every binding of both the proposer and the target.
        if constexpr (std::is_same_v<P, metadata::ChainedProposal>) {
          add_all_bindings(workflow, speculative->proposer, out);
          add_all_bindings(workflow, speculative->target, out);
        } else if constexpr (std::is_same_v<P, metadata::DflashFlatBlockProposal>) {
          add_all_bindings(workflow, speculative->proposer, out);
          // This return leaves only the visitor lambda; the collected set is still returned.
          if (!target) return;
          for (const auto& source : proposal.conditioning->sources) add_output(target, source.output, out);
          add_output(target, proposal.outputs->verifier_logits.output, out);
          for (const auto& [state, commit] : proposal.accepted_prefix_state) {
            // Every commit alternative exposes a source reference, so one generic lambda reads it.
            const auto& source = std::visit([](const auto& c) -> const metadata::SpeculativeValueRef& { return c.source; }, commit);
            if (source.component == speculative->target) add_output(target, source.output, out);
          }
        } else if constexpr (std::is_same_v<P, metadata::MtpProposal>) {
          add_all_bindings(workflow, speculative->proposer, out);
          add_output(find_component_invocation(workflow.steps, proposal.target_hidden.component), proposal.target_hidden.output, out);
          // A borrowed-state error adds no values here instead of failing the whole resolution.
          if (auto borrowed = resolve_borrowed_state(workflow, speculative->proposer, speculative->target)) {
            for (const auto& [port, value] : *borrowed) out.insert(value);
          }
          if (!target || !workflow.serving) return;
          // For each rollback cell, only the first group where the target declares that cell with
          // an output port contributes; the break skips any later groups.
          for (const auto& cell : speculative->rollback_state) {
            for (const auto& [group_name, group] : workflow.serving->state_service.groups) {
              auto ports = group.ports.find(speculative->target);
              if (ports == group.ports.end()) continue;
              auto alias = ports->second.find(cell);
              if (alias == ports->second.end() || !alias->second.output) continue;
              add_output(target, *alias->second.output, out);
              break;
            }
          }
        }
      },
      speculative->proposal_execution);
  return out;
}

EngineError advisory_final_value_missing(std::string_view cell, std::string_view value) {
  return EngineError::message(fmt::format("advisory session state '{}' has no final value '{}'", cell, value));
}

}  // namespace vantro::engine::workflow
