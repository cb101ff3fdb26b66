// Short labels for workflow inputs and names in validation and state-plan messages.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

struct InputLabel {
  std::string name;
  std::string label;
  bool prompt_tokens = false;
  friend bool operator==(const InputLabel&, const InputLabel&) = default;
};
struct InputDefinition {
  std::string name;
  std::set<std::string> labels;  // exactly "workflow input '{name}'"
  friend bool operator==(const InputDefinition&, const InputDefinition&) = default;
};

// Per declared input, in name order: how token-id provenance findings name it.
std::vector<InputLabel> describe_input_role(const WorkflowSpecWire& spec);
std::vector<InputDefinition> describe_workflow_input(const WorkflowSpecWire& spec);
// "'{name}'" for every name, in set order.
std::vector<std::string> quote_name(const std::set<std::string>& names);

}  // namespace vantro::metadata
