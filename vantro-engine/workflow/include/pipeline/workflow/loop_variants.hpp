// Variants of a declared generation loop re-authored for another iteration policy, built once per
// variant and shared.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "pipeline/workflow/pipeline.hpp"

namespace vantro::engine::workflow {

// "SingleToken", "ContinuousBatch" or "SpeculativeBlock".
std::string_view generation_loop_variant_name(metadata::GenerationLoopVariant variant);

// The pipeline of `pipeline`'s generation loop re-authored for `variant`: cached after the first
// success; a failure caches nothing. Variants have no component sessions and their own tables.
std::expected<std::shared_ptr<WorkflowPipeline>, EngineError> reauthor_generation_loop(
    WorkflowPipeline& pipeline, metadata::GenerationLoopVariant variant);

}  // namespace vantro::engine::workflow
