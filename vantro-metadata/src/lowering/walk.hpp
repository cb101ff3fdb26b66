// The state walk shared by `lower_workflow` and the state checks.
#pragma once

#include <string>
#include <vector>

#include "vantro/base/try.hpp"
#include "vantro/metadata/lowering.hpp"

namespace vantro::metadata::lowering {

// Records one loop carry as decided by walk_loop: the carried cell, its `next` binding, the
// binding it starts from, and how that start was classified.
struct CarryRecord {
  std::string cell;
  std::string next;
  std::string source;
  LoopCarrySource kind = LoopCarrySource::Initializer;
};

// Collects results across an entire walk and is shared by every nested call. `branch_counter`
// gives each branch step a distinct index in walk order, and `loop_writers` is keyed by (cell,
// next).
struct PlanAccumulator {
  std::vector<CarryRecord> carries;
  std::vector<std::string> diagnostics;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, LoopCarrySource>> loop_writers;
  std::uint64_t branch_counter = 0;
};

// Returns the sources each cell can have after `step`, given the sources before it; diagnostics
// and carries are appended to `acc`.
StateSourceMap plan_loop_carries(const WorkflowSpecWire& spec, const WorkflowStep& step, StateSourceMap sources,
                                 PlanAccumulator& acc, const std::optional<BranchContext>& branch);

// The group a cell's `service_group` names in the serving contract, if both exist.
const StateGroupContract* cell_group(const WorkflowSpecWire& spec, const WorkflowStateCell& cell);

// Turns a base failure into a lowering error. An out-of-memory failure keeps that kind, every
// other failure becomes Internal, and the failure's text is kept as the message.
inline std::unexpected<WorkflowLoweringError> on_failure(base::Failure f) {
  WorkflowLoweringError e;
  e.kind = f.kind == base::Failure::Kind::OutOfMemory ? WorkflowLoweringError::Kind::OutOfMemory
                                                       : WorkflowLoweringError::Kind::Internal;
  e.message = std::string(f.what);
  return std::unexpected(std::move(e));
}

}  // namespace vantro::metadata::lowering
