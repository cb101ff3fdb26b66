// The session-state cells of a state plan by how they reach the next turn.
#include <algorithm>

#include "vantro/metadata/lowering.hpp"
#include "vantro/base/try.hpp"

namespace vantro::metadata {

// Classifies each session-scoped cell by the first rule that applies. A continuation final writer
// makes it Continuation, any loop-carry reader makes it LoopCarry, and any other reader makes it
// ComponentPort. A cell with no readers is uncarried. Cells that are not session scoped appear in
// neither set.
FixedShapePartition partition_state_plan(const LoweredWorkflow& lowered) {
  FixedShapePartition p;
  for (const auto& [name, cell] : lowered.cells) {
    if (!cell.session_scoped) continue;
    if (std::holds_alternative<ContinuationFinalWriter>(cell.final_writer)) {
      p.carried.emplace(name, SessionCarry::Continuation);
    } else if (std::any_of(cell.readers.begin(), cell.readers.end(),
                           [](const StateReadEdge& r) { return std::holds_alternative<LoopCarryRead>(r); })) {
      p.carried.emplace(name, SessionCarry::LoopCarry);
    } else if (!cell.readers.empty()) {
      p.carried.emplace(name, SessionCarry::ComponentPort);
    } else {
      p.uncarried.insert(name);
    }
  }
  return p;
}

// A lowering failure is returned unchanged; only a successful lowering is partitioned.
std::expected<FixedShapePartition, WorkflowLoweringError> partition_fixed_shape_values(const WorkflowSpecWire& spec) {
  VANTRO_TRY_ASSIGN(auto lowered, lower_workflow(spec));
  return partition_state_plan(lowered);
}

}  // namespace vantro::metadata
