// DFlash generation of one request of a workflow package: one prefill of the target, then cycles
// of proposal, verification, accepted-path reconditioning and accepted-prefix commit, each atomic
// over the target's rollback state; one semantic commit of the session state at the end, and only
// then delivery of the tokens to the stream callback.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/decode_core/decode_core.hpp"
#include "pipeline/speculative/dflash_proposal.hpp"
#include "pipeline/turns/execution_admission.hpp"
#include "pipeline/workflow/binding.hpp"
#include "pipeline/workflow/control.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::engine::speculative {

// One cycle as the trace keeps it.
struct DFlashTraceRecord {
  std::vector<DFlashConditioningSource> conditioning_sources;
  std::vector<std::int64_t> proposed;
  std::vector<std::int64_t> committed;  // path[0 .. L]
  std::uint64_t accepted = 0;           // min(L - 1, a)
};

// What DFlash keeps per loaded pipeline: the shared-weight caches and the last request's trace.
struct DFlashPipelineState {
  DFlashWeightCache weights;
  std::vector<DFlashTraceRecord> last_trace;
};

// What the driver reads and writes of the engine.
struct DFlashEngineView {
  workflow::WorkflowPipeline* pipeline = nullptr;
  const turns::WorkflowExecutionAdmission* admission = nullptr;
  const metadata::SpeculativeContract* contract = nullptr;  // null: the package declares no speculation
  std::filesystem::path package_root;                       // component artifacts are relative to it
  std::uint64_t* turn_counter = nullptr;
  // Where the caches and the last trace live; the pipeline's own when absent.
  DFlashPipelineState* state = nullptr;
};

struct DFlashGenerationRequest {
  workflow::PassContext context;  // prompt, options, session, supplied values
  const values::TokenTextDecoder* tokenizer = nullptr;
  workflow::StagedToolProtocol* tool_protocol = nullptr;
  std::optional<workflow::StreamCallback> stream;
  // The caller's control; the driver makes its own when absent.
  std::shared_ptr<workflow::GenerationControl> control;
  // Unseeded requests draw their generator from this source, as plain decoding does.
  decode::EntropySource entropy = decode::os_entropy;
};

// Present when the package's contract declares DFlash flat-block proposals.
bool has_dflash_execution_plan(const metadata::SpeculativeContract* contract);

// The DFlash reading of a workflow: first invocation of each component, declared runtime input
// roles, state-group port access.
DFlashWorkflowView dflash_workflow_view(const metadata::WorkflowSpecWire& spec);

// Runs the target component `name` once and stores its outputs in `env` under their bound values.
// Its inputs, in port order: the token input takes `block` when one is given; a port that reads a
// rollback state takes that state's value from `rollback`; any other port its bound value in `env`.
std::expected<void, EngineError> invoke_dflash_target(const std::string& name, const DFlashExecutionBinding& binding,
                                                      const DFlashWorkflowView& view, const ort::Session* target,
                                                      workflow::ValueEnv& env, const workflow::ValueEnv& rollback,
                                                      const std::vector<std::int64_t>* block);

// Generates the answer to one request; the entry the engine dispatches DFlash packages to.
std::expected<GenerateResult, EngineError> run_dflash_generation(const DFlashEngineView& engine,
                                                                 DFlashGenerationRequest request);

}  // namespace vantro::engine::speculative
