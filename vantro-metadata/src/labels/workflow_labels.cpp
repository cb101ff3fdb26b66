#include "vantro/metadata/workflow_labels.hpp"

#include <fmt/format.h>

#include <array>

#include "vantro/metadata/contracts.hpp"

namespace vantro::metadata {

std::string_view runtime_role_name(RuntimeInputRole role) {
  static constexpr std::array<std::string_view, 25> kNames = {
      "PromptText",     "PromptTokens",        "NegativePromptText", "NegativePromptTokens", "Media",
      "MaxIterations",  "MaxOutputTokens",     "EosTokenIds",        "EosTokenLengths",      "Seed",
      "GuidanceScale",  "Width",               "Height",             "DenoisingStrength",    "SamplingTemperature",
      "SamplingTopK",   "SamplingTopP",        "SamplingMinP",       "Constraint",           "SessionId",
      "RowSelection",   "AdapterSegments",     "AdapterCounts",      "AdapterScales",        "AdapterActive",
  };
  const auto i = static_cast<std::size_t>(role);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::vector<InputLabel> describe_input_role(const WorkflowSpecWire& spec) {
  std::vector<InputLabel> out;
  for (const auto& [name, input] : spec.inputs) {
    const auto* rt = std::get_if<RuntimeRole>(&input.role);
    if (!rt) {
      out.push_back({name, fmt::format("workflow input '{}' with opaque semantic role", name), false});
    } else if (rt->role == RuntimeInputRole::PromptTokens) {
      out.push_back({name, fmt::format("workflow input '{}' with runtime role prompt_tokens", name), true});
    } else {
      out.push_back({name, fmt::format("workflow input '{}' with runtime role {}", name, runtime_role_name(rt->role)),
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

std::vector<std::string> quote_name(const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(fmt::format("'{}'", n));
  return out;
}

bool uses_compressed_attention_roles(std::span<const document::YamlGeneric> component_ports) {
  for (const auto& ports : component_ports) {
    if (ports.kind != document::YamlGeneric::Kind::Map) continue;
    for (const auto& [cell, alias] : ports.entries) {
      if (port_has_compressed_attention_role(alias)) return true;
    }
  }
  return false;
}

}  // namespace vantro::metadata
