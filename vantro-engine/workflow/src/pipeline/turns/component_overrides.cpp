/*
 * Validates application component overrides and translates Invoke port bindings from a target
 * component to its replacement. The override check runs its rules in a fixed order and returns the
 * first one broken. The order is: both declared, target overridable, both ONNX, both with
 * contracts, matching contract id and version, the same semantic port set, equal effects, then per
 * semantic port the same direction and equal port descriptors. Contract bindings map semantic name
 * to component port name. Translation therefore goes from target port to semantic name to
 * replacement port. The conversation bound check is independent of the rest.
 */
#include "pipeline/turns/component_overrides.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::turns {

namespace {

// Wraps a message as an `EngineError` for the early returns below.
std::unexpected<EngineError> fail(std::string text) { return std::unexpected(EngineError::message(std::move(text))); }

bool is_onnx(const metadata::WorkflowComponent& c) {
  return std::holds_alternative<metadata::OnnxImplementation>(c.implementation);
}

}  // namespace

std::expected<std::map<std::string, std::string>, EngineError> translate_override_bindings(
    std::string_view target_name, const metadata::WorkflowComponent& target, std::string_view replacement_name,
    const metadata::WorkflowComponent& replacement, const std::map<std::string, std::string>& bindings) {
  std::map<std::string, std::string> translated;
  // When either side lacks a contract the result is an empty map, so no bindings are carried over.
  if (!target.contract || !replacement.contract) return translated;
  for (const auto& [port, value] : bindings) {
    const auto& ports = target.contract->bindings;
    // Contract bindings are keyed by semantic name, so finding the semantic for a port is a linear
    // search by value. If two semantics share a port, the first in map order wins.
    auto semantic = std::find_if(ports.begin(), ports.end(), [&](const auto& entry) { return entry.second == port; });
    if (semantic == ports.end()) {
      return fail(fmt::format("overridable component '{}' invoked port '{}' is not covered by its semantic contract ABI",
                              target_name, port));
    }
    auto mapped = replacement.contract->bindings.find(semantic->first);
    if (mapped == replacement.contract->bindings.end()) {
      return fail(fmt::format("replacement component '{}' has no binding for semantic port '{}'", replacement_name,
                              semantic->first));
    }
    // If two target ports reach the same replacement port, the later binding in map order
    // overwrites the earlier one.
    translated.insert_or_assign(mapped->second, value);
  }
  return translated;
}

std::expected<void, EngineError> validate_component_override(const ComponentMap& components, const std::string& t_name,
                                                             const std::string& r_name) {
  const auto t_it = components.find(t_name);
  if (t_it == components.end())
    return fail(fmt::format("component override target '{}' is not declared by the package", t_name));
  const auto& t = t_it->second;
  if (!t.application_overridable)
    return fail(fmt::format("workflow component '{}' does not allow application replacement", t_name));
  const auto r_it = components.find(r_name);
  if (r_it == components.end())
    return fail(fmt::format("replacement component '{}' is not declared by the package", r_name));
  const auto& r = r_it->second;
  // Both the target and the replacement must have an ONNX implementation.
  if (!is_onnx(t) || !is_onnx(r))
    return fail(fmt::format("component override '{}' -> '{}' requires ONNX components", t_name, r_name));
  if (!t.contract) return fail(fmt::format("overridable component '{}' has no versioned contract", t_name));
  if (!r.contract) return fail(fmt::format("replacement component '{}' has no versioned contract", r_name));
  const auto& tc = *t.contract;
  const auto& rc = *r.contract;
  // The id and the version must both match exactly.
  if (tc.id != rc.id || tc.version != rc.version)
    return fail(fmt::format("replacement component '{}' has contract {}@{}, expected {}@{} for '{}'", r_name, rc.id,
                            rc.version, tc.id, tc.version, t_name));
  // Equal sizes plus every target key present in the replacement means the two key sets are
  // identical.
  bool same_ports = tc.bindings.size() == rc.bindings.size();
  for (const auto& [port, binding] : tc.bindings) same_ports = same_ports && rc.bindings.contains(port);
  if (!same_ports)
    return fail(fmt::format("replacement component '{}' does not implement the complete semantic port ABI of '{}'",
                            r_name, t_name));
  if (t.effects != r.effects)
    return fail(fmt::format("replacement component '{}' does not match the effect ABI of '{}'", r_name, t_name));
  for (const auto& [semantic, t_port] : tc.bindings) {
    // `at` cannot throw here, since the key sets were just shown to be equal.
    const std::string& r_port = rc.bindings.at(semantic);
    const auto t_in = t.ports.inputs.find(t_port);
    const auto r_in = r.ports.inputs.find(r_port);
    const auto t_out = t.ports.outputs.find(t_port);
    const auto r_out = r.ports.outputs.find(r_port);
    // A port may be found among inputs, outputs, both or neither. Each of these membership flags
    // must agree between the two components.
    const bool t_is_in = t_in != t.ports.inputs.end(), r_is_in = r_in != r.ports.inputs.end();
    const bool t_is_out = t_out != t.ports.outputs.end(), r_is_out = r_out != r.ports.outputs.end();
    if (t_is_in != r_is_in || t_is_out != r_is_out)
      return fail(fmt::format("replacement component '{}' semantic port '{}' has a different direction from '{}'",
                              r_name, semantic, t_name));
    // The input descriptors must compare equal, not just the direction.
    if (t_is_in && t_in->second != r_in->second)
      return fail(fmt::format("replacement component '{}' input '{}' is incompatible with '{}.{}'", r_name, r_port,
                              t_name, t_port));
    if (t_is_out && t_out->second != r_out->second)
      return fail(fmt::format("replacement component '{}' output '{}' is incompatible with '{}.{}'", r_name, r_port,
                              t_name, t_port));
  }
  return {};
}

std::expected<void, EngineError> validate_component_overrides(const ComponentMap& components,
                                                              const std::map<std::string, std::string>& overrides) {
  for (const auto& [target, replacement] : overrides)
    VANTRO_TRY(validate_component_override(components, target, replacement));
  return {};
}

std::expected<void, WorkflowSessionError> check_conversation_bound(std::uint64_t prefix_tokens,
                                                                   std::uint64_t added_tokens, std::uint64_t bound,
                                                                   std::string_view cell) {
  // A saturating add caps at the maximum instead of wrapping. For example, prefix 100 plus added
  // 50 against bound 120 fails, reporting requested 150.
  const std::uint64_t requested = base::saturating_add(prefix_tokens, added_tokens);
  if (requested > bound)
    return std::unexpected(WorkflowSessionError{
        WorkflowSessionError::ConversationOverBound{.cell = std::string(cell), .requested = requested, .bound = bound}});
  return {};
}

}  // namespace vantro::engine::turns
