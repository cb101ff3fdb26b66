// Per-element steps that larger operations run over a sequence: a workflow component's input
// bindings resolved against the available values, the zero-initialisation shape of a state
// input, and the name map of a prepared component. Each collection stops at the first error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantro/engine/error.hpp"

namespace vantro::engine::input_steps {

// Resolves `bindings` (input name -> value name, ascending by input name) against `available`.
// A missing value is skipped when `allow_unavailable`, else it fails with
// "workflow component '{}' input '{}' references unavailable value '{}'". An input with a
// declared contract is checked with `check` (value name, value, contract).
template <class Value, class Contract>
using ContractCheck = std::function<std::expected<void, EngineError>(const std::string& value_name, const Value& value,
                                                                     const Contract& contract)>;

template <class Value, class Contract>
std::expected<std::vector<std::pair<std::string, const Value*>>, EngineError> resolve_component_inputs(
    const std::string& component, const std::map<std::string, std::string>& bindings,
    const std::map<std::string, Value>& available, const std::map<std::string, Contract>& contracts,
    bool allow_unavailable, const ContractCheck<Value, Contract>& check) {
  std::vector<std::pair<std::string, const Value*>> out;
  for (const auto& [input, value_name] : bindings) {
    auto it = available.find(value_name);
    if (it == available.end()) {
      if (allow_unavailable) continue;
      return std::unexpected(unavailable_component_input_error(component, input, value_name));
    }
    if (auto contract = contracts.find(input); contract != contracts.end() && check) {
      VANTRO_TRY(check(value_name, it->second, contract->second));
    }
    out.emplace_back(input, &it->second);
  }
  return out;
}

// Positive extents stay; a non-positive batch axis (0) becomes 1; a non-positive other axis fails
// with "state input '{}' has dynamic or invalid non-batch dimension {} in shape {}; ...".
std::expected<std::vector<std::int64_t>, EngineError> zero_init_state_shape(const std::string& state_input,
                                                                            std::span<const std::int64_t> declared);

// Records of (first name, optional second name, flag): when the flag is clear and the second
// name present, the map gets second -> first (a later record replaces an earlier one).
struct NameMapRecord {
  std::string first;
  std::optional<std::string> second;
  bool flag = false;
};
void insert_name_map_entry(std::map<std::string, std::string>& map, const NameMapRecord& record);

}  // namespace vantro::engine::input_steps
