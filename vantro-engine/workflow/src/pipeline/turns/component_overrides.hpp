// Turn preparation's checks that need no runtime state: application component overrides (a
// replacement must be a drop-in for the target), the extents a literal input is materialised at,
// and the conversation bound of a continued session.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/turns/session_error.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

using ComponentMap = std::map<std::string, metadata::WorkflowComponent>;

// The first broken rule for replacing `target` by `replacement`, as an error message.
std::expected<void, EngineError> validate_component_override(const ComponentMap& components, const std::string& target,
                                                             const std::string& replacement);
// Every pair in the map's order; the first failing pair fails.
std::expected<void, EngineError> validate_component_overrides(const ComponentMap& components,
                                                              const std::map<std::string, std::string>& overrides);

// An Invoke's port bindings of an overridden component, carried over to its replacement through
// their semantic ports: port P of the target binds semantic port S, and the replacement's port for
// S takes P's value. Nothing is translated when either declares no contract.
std::expected<std::map<std::string, std::string>, EngineError> translate_override_bindings(
    std::string_view target_name, const metadata::WorkflowComponent& target, std::string_view replacement_name,
    const metadata::WorkflowComponent& replacement, const std::map<std::string, std::string>& bindings);

// The conversation this turn would leave (prefix + added, saturating) must stay within `bound`.
std::expected<void, WorkflowSessionError> check_conversation_bound(std::uint64_t prefix_tokens,
                                                                   std::uint64_t added_tokens, std::uint64_t bound,
                                                                   std::string_view cell);

}  // namespace vantro::engine::turns
