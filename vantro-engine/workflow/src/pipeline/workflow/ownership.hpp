// Which workflow values a speculative proposer and its target share, and which component owns the
// state cells a component reads read-only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::workflow {

struct ComponentInvocation {
  const metadata::StringMap* inputs = nullptr;
  const metadata::StringMap* outputs = nullptr;
};

// The first Invoke of `component`, depth first in declaration order.
std::optional<ComponentInvocation> find_component_invocation(const std::vector<metadata::WorkflowStep>& steps,
                                                             std::string_view component);

// Borrower input port -> the value the owner's invocation binds to its writing output.
std::expected<std::unordered_map<std::string, std::string>, EngineError> resolve_borrowed_state(
    const metadata::WorkflowSpecWire& workflow, std::string_view borrower, std::string_view preferred_owner);

std::unordered_set<std::string> resolve_state_cell_ownership(const metadata::SpeculativeContract* speculative,
                                                             const metadata::WorkflowSpecWire& workflow);

// An absent value as an error with a fixed message.
template <class T>
std::expected<T, EngineError> require_present(std::optional<T> value, std::string_view message) {
  if (!value) return std::unexpected(EngineError::message(std::string(message)));
  return std::move(*value);
}

// "advisory session state '{}' has no final value '{}'"
EngineError advisory_final_value_missing(std::string_view cell, std::string_view value);

}  // namespace vantro::engine::workflow
