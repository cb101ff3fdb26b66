/*
 * Builds and caches an alternative pipeline whose generation loop is re-authored as another
 * variant. The loop-variant name function turns the enum into text for messages. The re-authoring
 * function first checks the pipeline's variant cache under read access. On a miss it re-authors
 * the spec, clears the batch step's capacity for continuous batching, validates the loop and
 * admits the speculative contract against it. It then builds a pipeline through the one-argument
 * setup, copies the settings that setup leaves unset, and stores the result in the cache under
 * write access.
 */
#include "pipeline/workflow/loop_variants.hpp"

#include <fmt/format.h>

#include "pipeline/turns/execution_admission.hpp"
#include "pipeline/values/engine_failure.hpp"
#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/values.hpp"

namespace vantro::engine::workflow {

std::string_view generation_loop_variant_name(metadata::GenerationLoopVariant variant) {
  using V = metadata::GenerationLoopVariant;
  switch (variant) {
    case V::SingleToken: return "SingleToken";
    case V::ContinuousBatch: return "ContinuousBatch";
    case V::SpeculativeBlock: return "SpeculativeBlock";
  }
  // Reached only for a value that matches none of the three enumerators; such a value is named as
  // the single-token variant.
  return "SingleToken";
}

std::expected<std::shared_ptr<WorkflowPipeline>, EngineError> reauthor_generation_loop(
    WorkflowPipeline& pipeline, metadata::GenerationLoopVariant variant) {
  return base::guard(values::engine_failure, [&]() -> std::expected<std::shared_ptr<WorkflowPipeline>, EngineError> {
    {
      // The inner block ends the read access before any later write access to the same cache.
      VANTRO_TRY_ASSIGN(const auto variants, pipeline.state.variants.read());
      if (auto cached = variants->find(variant); cached != variants->end()) return cached->second;
    }
    // Re-authoring always starts from this pipeline's own declared spec, never from a cached
    // variant.
    auto spec = metadata::reauthor_loop_policy(pipeline.spec, variant);
    if (!spec) {
      return std::unexpected(workflow_error(fmt::format("this package's declared generation loop cannot be re-authored as {}: {}",
                                                        generation_loop_variant_name(variant), spec.error().text())));
    }
    if (variant == metadata::GenerationLoopVariant::ContinuousBatch) {
      auto step = spec->components.find("batch_step");
      if (step == spec->components.end()) {
        return std::unexpected(workflow_error("continuous-batch variant has no batch_step component"));
      }
      // The batch step admits requests by its own policy; a declared capacity does not carry over.
      step->second.batch_capacity = metadata::ComponentBatchCapacity{};
    }
    // Runs after the batch capacity is cleared, so the spec that is validated is the one that gets
    // built.
    VANTRO_TRY(validate_generation_loop(*spec));
    // The contract was admitted against the declared loop; the variant must admit it as re-authored.
    const auto admission = turns::admit_candidate_tree_execution(pipeline.speculative, *spec, pipeline.backend);
    if (auto refused = admission.unavailability_error()) return std::unexpected(EngineError(std::move(*refused)));
    // The one-argument setup assigns only the spec and plans it, so the speculative contract,
    // backend, package root and adapter service are copied from the source pipeline below.
    VANTRO_TRY_ASSIGN(auto built, setup_workflow_pipeline(std::move(*spec)));
    built->speculative = pipeline.speculative;
    built->backend = pipeline.backend;
    built->package_root = pipeline.package_root;
    built->adapter_service = pipeline.adapter_service;
    std::shared_ptr<WorkflowPipeline> shared = std::move(built);
    VANTRO_TRY_ASSIGN(auto variants, pipeline.state.variants.write());
    // If another call stored the same variant in the meantime, insert_or_assign replaces that
    // entry and this call returns its own pipeline.
    variants->insert_or_assign(variant, shared);
    return shared;
  });
}

}  // namespace vantro::engine::workflow
