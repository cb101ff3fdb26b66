// Turn preparation for the speculative drivers that run their own turn, and the guard that a
// prepared pass runs once.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "pipeline/turns/execution_admission.hpp"
#include "pipeline/workflow/binding.hpp"

namespace vantro::engine::workflow {

// What a driver running its own turn keeps of a prepared pass.
struct PreparedTurnParts {
  ValueEnv inputs;
  std::optional<std::string> session;
};

// Refuses a package whose speculative execution form was not admitted (the typed
// `WorkflowSessionError`), then prepares the pass without host-served contracts.
std::expected<PreparedPass, EngineError> prepare_workflow_turn_checked(const WorkflowPipeline& pipeline,
                                                                       const turns::WorkflowExecutionAdmission& admission,
                                                                       PassContext context);

// Takes a prepared pass apart: its bound inputs and its session; everything else it held is
// released. A pass that was already run or taken apart is refused.
std::expected<PreparedTurnParts, EngineError> take_prepared_turn_parts(PreparedPass pass);

// Refuses a pass that was already run or taken apart.
std::expected<void, EngineError> check_prepared_pass_live(const PreparedPass& pass);

}  // namespace vantro::engine::workflow
