// One workflow pass run as one atomic turn: admit, begin on the host, execute, prepare and record
// the commit, resolve on the host; any failure after the host's begin aborts to the baseline.
#pragma once

#include <expected>

#include "pipeline/workflow/binding.hpp"
#include "pipeline/workflow/generated_tokens.hpp"
#include "pipeline/workflow/interpreter.hpp"

namespace vantro::engine::workflow {

// A generation pass: its token stream is collected before the commit, so a pass without a usable
// one aborts instead of committing.
struct GenerationTurn {
  const decode::GenerateOptions& options;
  const values::TokenTextDecoder* tokenizer = nullptr;
  // The decode core that drives the pass, if any: a pass in which it committed no token may emit none.
  const DecodeCoreHost* core = nullptr;
};

struct PassResult {
  ValueEnv env;
  PassRecord record;
  // Set for a generation pass.
  std::optional<GeneratedTokens> generated;
};

std::expected<PassResult, EngineError> execute_workflow_turn(WorkflowPipeline& pipeline, PreparedPass pass,
                                                             WorkflowHost* host, const CommitFaults* faults = nullptr,
                                                             const GenerationTurn* generation = nullptr);

}  // namespace vantro::engine::workflow
