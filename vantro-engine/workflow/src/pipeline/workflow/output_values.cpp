/*
 * Picks the environment values that belong to one declared output and turns a device-resident
 * value into a host copy in place; the name lookup reads the environment without changing it.
 */
#include "pipeline/workflow/output_values.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/turns/device_ops.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::workflow {

std::vector<std::string> output_value_names(const ValueEnv& env, std::string_view output) {
  const std::string row_prefix = fmt::format("{}.row.", output);
  const std::string dot = fmt::format("{}.", output);
  std::vector<std::string> names;
  for (const auto& [name, value] : env.map()) {
    std::string_view n = name;
    // For output "logits": "logits", "logits.row.3" and "logits.7" match; "logits." also matches
    // because all_of is true over an empty suffix; "logits.a" and "logitsx" do not.
    bool match = n == output || n.starts_with(row_prefix);
    if (!match && n.starts_with(dot)) {
      match = std::all_of(n.begin() + static_cast<std::ptrdiff_t>(dot.size()), n.end(),
                          [](char c) { return c >= '0' && c <= '9'; });
    }
    if (match) names.push_back(name);
  }
  // Plain string order, so "out.10" sorts before "out.2".
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<void, EngineError> materialize_value_to_host(ValueEnv& env, std::string_view name) {
  auto* value = env.get(name);
  if (!value) return std::unexpected(workflow_error(fmt::format("workflow value '{}' is unavailable", name)));
  VANTRO_TRY_ASSIGN(const auto location, turns::value_location(*value));
  // A value already on the host is left as it is, and no copy is made.
  if (location.is_host()) return {};
  VANTRO_TRY_ASSIGN_CONTEXT(auto copy, value->copy_to_host(), EngineError);
  *value = std::move(copy);
  return {};
}

}  // namespace vantro::engine::workflow
