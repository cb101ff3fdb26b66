// The workflow pipeline of a package directory: the package read and admitted, its adapters checked
// against the built-in registry, its component weights counted, its memory strategy and governor
// resolved, then the pipeline set up with its component sessions and execution islands, whose
// duplicated initializers are leased from the governor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/governor/governor.hpp"
#include "engine/memory_strategy/plan.hpp"
#include "runtime_state.hpp"
#include "pipeline/turns/execution_admission.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::workflow {

struct PackagePipeline {
  std::unique_ptr<WorkflowPipeline> pipeline;
  metadata::InferenceMetadata metadata;
  std::optional<std::filesystem::path> tokenizer_path;
  turns::WorkflowExecutionAdmission admission;
  EngineDecodeBackend backend = EngineDecodeBackend::Ort;
  // Bytes of the components' models and their external data.
  std::uint64_t weight_bytes = 0;
  std::optional<memory_strategy::MemoryStrategyPlan> memory_strategy;
  // The governor whose model memory plan leases the weights and the islands' duplicated
  // initializers; kept beside the pipeline.
  std::optional<governor::ResourceGovernor> governor;
  // The package's tokenizers and component ports, read once; the pipeline holds the same runtime as
  // its shared components. The decoded component models are released once setup has used them;
  // the engine takes the package tokenizer out.
  std::shared_ptr<load::PipelineRuntimeState> runtime;
};

// Refusal of native execution for a workflow package.
EngineError native_workflow_refusal();

std::expected<PackagePipeline, EngineError> load_workflow_pipeline(const std::filesystem::path& model_dir,
                                                                  const EngineConfig& config,
                                                                  const ort::SessionConfig& session_config);

}  // namespace vantro::engine::workflow
