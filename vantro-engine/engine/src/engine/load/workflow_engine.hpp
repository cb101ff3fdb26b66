// The engine of a package whose workflow is more than a sole decoder: the package's workflow
// pipeline with the records every engine has, and no decoder session of its own.
#pragma once

#include <expected>
#include <filesystem>

#include "../engine_state.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::load {

// The package-level speculative drivers of a workflow road: candidate-tree and DFlash generation.
void install_workflow_drivers(pipeline_generation::WorkflowRoad& road, EngineDecodeBackend backend);

std::expected<void, EngineError> load_workflow_engine(EngineState& state, const std::filesystem::path& model_dir,
                                                      EngineConfig config, const ort::SessionConfig& session_config);

}  // namespace vantro::engine::load
