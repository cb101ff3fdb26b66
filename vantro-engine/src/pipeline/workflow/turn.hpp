// One workflow pass run as one atomic turn: admit, begin on the host, execute, prepare and record
// the commit, resolve on the host; any failure after the host's begin aborts to the baseline.
#pragma once

#include <expected>

#include "pipeline/workflow/binding.hpp"
#include "pipeline/workflow/interpreter.hpp"

namespace vantro::engine::workflow {

struct PassResult {
  ValueEnv env;
  PassRecord record;
};

std::expected<PassResult, EngineError> execute_workflow_turn(WorkflowPipeline& pipeline, PreparedPass pass,
                                                             WorkflowHost* host, const CommitFaults* faults = nullptr);

}  // namespace vantro::engine::workflow
