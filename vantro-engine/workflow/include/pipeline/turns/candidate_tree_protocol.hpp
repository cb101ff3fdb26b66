// Lookups shared by candidate-tree admission, bookkeeping and the generation driver: invocation
// counts, protocol roles, SSA bindings, state-group port bindings and the rollback participants a
// rejected candidate must leave untouched.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

// The Invoke steps of `component` in the tree rooted at `step`.
std::uint64_t count_component_invocations(const std::string& component, const metadata::WorkflowStep& step);
std::uint64_t count_component_invocations(const std::string& component,
                                          const std::vector<metadata::WorkflowStep>& steps);

std::expected<std::string, std::string> require_protocol_role(const metadata::StringMap& roles, const std::string& role,
                                                               const std::string& component);
std::expected<std::string, std::string> require_ssa_binding(const metadata::StringMap& outputs,
                                                            const std::string& component, const std::string& port);
std::string canonical_emit_binding_error(const std::string& site, const std::string& binding, const std::string& inner);

// A state-group port binding: the component input port carrying the state and whether it is
// marked. A read-only alias is marked: it never mutates the state and does not count as a use.
struct StatePortUse {
  std::string port;
  bool marked = false;
};
StatePortUse state_port_use(const metadata::StatePortAlias& alias);

// The first unmarked binding of `component` to `state` across the state groups (in name order).
std::optional<StatePortUse> lookup_component_port(const metadata::WorkflowSpecWire& workflow,
                                                  const std::string& component, const std::string& state);
// The state bound by the first unmarked binding of `component` whose port is `port`.
std::optional<std::string> lookup_component_port_name(const metadata::WorkflowSpecWire& workflow,
                                                      const std::string& component, const std::string& port);

using RollbackParticipant = metadata::StatePlanCell;

std::expected<std::vector<RollbackParticipant>, std::string> resolve_candidate_tree_rollback_state(
    const metadata::SpeculativeContract& contract, const metadata::WorkflowSpecWire& workflow);

// Participant -> a copy of its starting value. A participant's state port is translated to the
// value the proposer's invocation binds to it, or the target's when the proposer has no binding.
std::expected<std::map<std::string, workflow::WorkflowValue>, EngineError> collect_candidate_tree_rollback_participants(
    const metadata::SpeculativeContract& contract, const metadata::WorkflowSpecWire& workflow,
    const workflow::ValueEnv& values);

void count_name_use(std::map<std::string, std::uint64_t>& counts, const std::string& name);

}  // namespace vantro::engine::turns
