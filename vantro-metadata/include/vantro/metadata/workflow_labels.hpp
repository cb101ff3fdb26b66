// Short labels for workflow inputs and names in validation and state-plan messages.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/yaml.hpp"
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

// The variant name of a runtime input role ("PromptTokens", "MaxIterations", ...).
std::string_view runtime_role_name(RuntimeInputRole role);

// Per declared input, in name order.
std::vector<InputLabel> describe_input_role(const WorkflowSpecWire& spec);
std::vector<InputDefinition> describe_workflow_input(const WorkflowSpecWire& spec);
// "'{name}'" for every name, in set order.
std::vector<std::string> quote_name(const std::set<std::string>& names);

// Whether any raw `ports.<component>` mapping of a state group declares a compressed-attention
// port role ("index_key", "index_carry", "compressed_kv", "compression_carry").
bool uses_compressed_attention_roles(std::span<const document::YamlGeneric> component_ports);

}  // namespace vantro::metadata
