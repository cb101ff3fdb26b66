/*
 * Turns an admitted request into a prepared pass and guards its single use: preparation is refused
 * when the admission reports unavailability, and a pass's parts can be taken only while its mark
 * is still live.
 */
#include "pipeline/workflow/prepared_turn.hpp"

#include "engine/errors/session_errors.hpp"
#include "pipeline/workflow/values.hpp"

namespace vantro::engine::workflow {

std::expected<PreparedPass, EngineError> prepare_workflow_turn_checked(const WorkflowPipeline& pipeline,
                                                                       const turns::WorkflowExecutionAdmission& admission,
                                                                       PassContext context) {
  if (auto refused = admission.unavailability_error()) return std::unexpected(EngineError(std::move(*refused)));
  return prepare_pass(pipeline, std::move(context), {});
}

// Execution and part-taking both call this first, so a pass whose mark is no longer live is
// refused before its inputs or session are touched.
std::expected<void, EngineError> check_prepared_pass_live(const PreparedPass& pass) {
  if (pass.mark.live()) return {};
  return std::unexpected(workflow_error(
      "this prepared workflow turn was already run or taken apart; prepare the request again for another turn"));
}

std::expected<PreparedTurnParts, EngineError> take_prepared_turn_parts(PreparedPass pass) {
  VANTRO_TRY(check_prepared_pass_live(pass));
  return PreparedTurnParts{std::move(pass.inputs), std::move(pass.session)};
}

}  // namespace vantro::engine::workflow
