// The row plan of one workflow turn: the request's row-selection input picks, for every
// destination row, the source row it comes from; every other bound input moves through the plan
// before the pass runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "pipeline/turns/row_state.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "pipeline/workflow/values.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

// The first declared input, in name order, with the runtime role `row_selection`.
std::optional<std::string> row_selection_input(const metadata::WorkflowSpecWire& spec);

// Reads the selection (absent input: no plan) and moves every other declared input in `env`
// through it. The inputs are replaced only once all of them moved. `prepared_rows` is the number
// of rows the bound inputs carry.
std::expected<std::optional<RowPlan>, EngineError> apply_turn_row_plan(const metadata::WorkflowSpecWire& spec,
                                                                      workflow::ValueEnv& env,
                                                                      std::uint64_t prepared_rows);

// Fresh symbol bindings from the declared inputs' contracts, as a row plan leaves them.
std::expected<workflow::SymbolBindings, EngineError> rebind_input_symbols(const metadata::WorkflowSpecWire& spec,
                                                                          const workflow::ValueEnv& env,
                                                                          const workflow::ExemptSymbols& exempt);

}  // namespace vantro::engine::turns
