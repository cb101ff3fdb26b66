/*
 * Builds and applies a workflow turn's row plan. It finds the input whose runtime role is row
 * selection, reads its list of source rows, checks each entry against the number of prepared rows,
 * and then moves every other bound input through the plan. rebind_input_symbols rebuilds symbol
 * bindings by checking each bound input's value against its declared contract, so it reflects the
 * shapes the plan left behind.
 */
#include "pipeline/turns/turn_rows.hpp"

#include <fmt/format.h>

#include <vector>

#include "pipeline/workflow/binding.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::turns {

std::optional<std::string> row_selection_input(const metadata::WorkflowSpecWire& spec) {
  // Returns the first match in the iteration order of spec.inputs; a later input with the same
  // role is ignored.
  for (const auto& [name, input] : spec.inputs) {
    const auto* role = std::get_if<metadata::RuntimeRole>(&input.role);
    if (role && role->role == metadata::RuntimeInputRole::RowSelection) return name;
  }
  return std::nullopt;
}

std::expected<std::optional<RowPlan>, EngineError> apply_turn_row_plan(const metadata::WorkflowSpecWire& spec,
                                                                      workflow::ValueEnv& env,
                                                                      std::uint64_t prepared_rows) {
  const auto selection_name = row_selection_input(spec);
  // No row-selection input in the spec means the turn runs without a plan.
  if (!selection_name) return std::nullopt;
  VANTRO_TRY_ASSIGN(auto read, workflow::read_row_selection(spec, env));
  // The input is declared but holds no selection, so there is again no plan.
  if (!read) return std::nullopt;
  std::vector<std::uint64_t> selection = std::move(*read);
  // Every destination must name an existing source row: with prepared_rows 4, the selection {2, 5}
  // fails at destination 1 with source row 5.
  for (std::size_t d = 0; d < selection.size(); ++d)
    if (selection[d] >= prepared_rows)
      return std::unexpected(EngineError::message(fmt::format(
          "row selection maps destination {} to source row {}, but only {} rows exist", d, selection[d], prepared_rows)));
  RowPlan plan{std::move(selection), prepared_rows};
  // Results are staged here and written back only after every input succeeded, so a failure part
  // way through leaves env unchanged.
  std::vector<std::pair<std::string, workflow::WorkflowValue>> moved;
  for (const auto& [name, input] : spec.inputs) {
    // The selection input itself is not moved through the plan it defines.
    if (name == *selection_name) continue;
    const auto* value = env.get(name);
    if (!value) continue;
    auto applied = apply_row_plan(*value, input.contract.batch_layout, plan);
    if (!applied) return std::unexpected(context_row_plan_input(std::move(applied.error()), name));
    moved.emplace_back(name, std::move(*applied));
  }
  for (auto& [name, value] : moved) env.insert(name, std::move(value));
  return plan;
}

std::expected<workflow::SymbolBindings, EngineError> rebind_input_symbols(const metadata::WorkflowSpecWire& spec,
                                                                          const workflow::ValueEnv& env,
                                                                          const workflow::ExemptSymbols& exempt) {
  // One bindings object is shared by every contract check, and inputs that are not bound in env
  // are skipped.
  workflow::SymbolBindings symbols;
  for (const auto& [name, input] : spec.inputs) {
    if (const auto* value = env.get(name))
      VANTRO_TRY(workflow::check_value_contract(name, *value, input.contract, symbols, exempt));
  }
  return symbols;
}

}  // namespace vantro::engine::turns
