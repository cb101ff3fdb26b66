/*
 * Turns a workflow spec's inputs into readable labels and input definitions, and wraps names in
 * quotes for use in messages.
 */
#include "vantro/metadata/workflow_labels.hpp"

#include <fmt/format.h>

#include "vantro/metadata/contracts.hpp"
#include "vantro/metadata/workflow_checks.hpp"

namespace vantro::metadata {

// Produces one label per input, in spec.inputs iteration order. The flag is true only for a
// RuntimeRole of prompt_tokens. An input whose role is not a RuntimeRole is described as opaque.
std::vector<InputLabel> describe_input_role(const WorkflowSpecWire& spec) {
  std::vector<InputLabel> out;
  for (const auto& [name, input] : spec.inputs) {
    const auto* rt = std::get_if<RuntimeRole>(&input.role);
    if (!rt) {
      out.push_back({name, fmt::format("workflow input '{}' with opaque semantic role", name), false});
    } else if (rt->role == RuntimeInputRole::PromptTokens) {
      out.push_back({name, fmt::format("workflow input '{}' with runtime role prompt_tokens", name), true});
    } else {
      out.push_back({name, fmt::format("workflow input '{}' with runtime role {}", name, display_name(rt->role)),
                     false});
    }
  }
  return out;
}

std::vector<InputDefinition> describe_workflow_input(const WorkflowSpecWire& spec) {
  std::vector<InputDefinition> out;
  for (const auto& [name, input] : spec.inputs) out.push_back({name, {fmt::format("workflow input '{}'", name)}});
  return out;
}

// The input is a std::set, so the output is sorted and holds no duplicates; for example {b, a}
// gives 'a', 'b'.
std::vector<std::string> quote_name(const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(fmt::format("'{}'", n));
  return out;
}

}  // namespace vantro::metadata
