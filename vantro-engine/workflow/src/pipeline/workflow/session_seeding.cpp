/*
 * Decides how each carried session cell's committed value enters a turn's environment, and then
 * performs that binding. The plan maps each carry kind to a seeding mode. bind_seeded_state then
 * either skips the value, stores it under a session-state name, or fans it out to every
 * component-port binding that reads the cell.
 */
#include "pipeline/workflow/session_seeding.hpp"

#include <set>

#include <fmt/format.h>

#include "pipeline/workflow/values.hpp"

namespace vantro::engine::workflow {

std::map<std::string, SessionSeeding> session_seeding_plan(const metadata::LoweredWorkflow& lowered) {
  std::map<std::string, SessionSeeding> plan;
  for (const auto& [name, carry] : metadata::partition_state_plan(lowered).carried) {
    switch (carry) {
      case metadata::SessionCarry::Continuation: plan.emplace(name, SessionSeeding::NotBound); break;
      case metadata::SessionCarry::LoopCarry: plan.emplace(name, SessionSeeding::SessionName); break;
      case metadata::SessionCarry::ComponentPort: plan.emplace(name, SessionSeeding::ReaderBindings); break;
    }
  }
  return plan;
}

std::expected<void, EngineError> bind_seeded_state(SessionSeeding seeding, const std::string& name,
                                                   const metadata::StatePlanCell& cell, WorkflowValue value,
                                                   ValueEnv& env) {
  switch (seeding) {
    case SessionSeeding::NotBound:
      return {};
    case SessionSeeding::SessionName:
      env.insert(fmt::format("__session_state.{}", name), std::move(value));
      return {};
    case SessionSeeding::ReaderBindings:
      break;
  }
  // The set drops duplicate bindings and orders them, so two readers that share one binding get a
  // single entry. When the cell has no port readers, nothing is bound.
  std::set<std::string_view> bindings;
  for (const auto& reader : cell.readers) {
    if (const auto* port = std::get_if<metadata::ComponentPortRead>(&reader)) bindings.insert(port->binding);
  }
  // Every binding but the last gets a copy; the last takes the value itself.
  for (auto it = bindings.begin(); it != bindings.end(); ++it) {
    if (std::next(it) == bindings.end()) {
      env.insert(*it, std::move(value));
      break;
    }
    // If a clone fails, the function returns early and the bindings already inserted stay in env.
    VANTRO_TRY_ASSIGN(auto copy, clone_value(value));
    env.insert(*it, std::move(copy));
  }
  return {};
}

}  // namespace vantro::engine::workflow
