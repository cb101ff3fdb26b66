/*
 * Builds the engine for a package whose workflow pipeline runs its own stages, filling EngineState
 * from the loaded pipeline instead of from a decoder session. load_workflow_engine moves the
 * tokenizer, metadata, generation defaults, admission, governor and memory plan out of the loaded
 * pipeline. It gives the state a one-page KV pool and a default scheduler, and installs a
 * WorkflowRoad. The road's two driver callbacks forward a DriverCall to the candidate-tree or
 * DFlash generation runner. Each driver builds a text decoder from the engine's tokenizer when
 * there is one, and passes its address, so that decoder lives only for the call.
 */
#include "workflow_engine.hpp"

#include <fmt/format.h>

#include "../generate/pipeline_generate.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/speculative/dflash_generation.hpp"
#include "pipeline/speculative/tree_generation.hpp"
#include "package_pipeline.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::engine::load {
namespace {

// The minimal page pool and the default scheduler of an engine whose KV the workflow keeps.
constexpr std::uint64_t kWorkflowPageSize = 1;
// The pool is one page of size one, since the workflow keeps its own KV and the engine's pool only
// has to exist.
constexpr std::uint64_t kWorkflowPages = 1;

using pipeline_generation::DriverCall;

// Runs candidate-tree generation with the backend captured when the drivers were installed;
// call.context is moved into the request, so the call's context is spent afterwards.
std::expected<GenerateResult, EngineError> candidate_tree_driver(DriverCall& call, EngineDecodeBackend backend) {
  auto& e = call.engine;
  std::optional<values::TokenizerTextDecoder> text;
  if (e.tokenizer) text.emplace(*e.tokenizer);
  const speculative::CandidateTreeEngine engine{
      *e.pipeline, e.workflow_road->admission, e.metadata.speculative, backend, text ? &*text : nullptr, nullptr};
  // A copy of the request's control shares its state and callbacks.
  std::optional<workflow::GenerationControl> control;
  if (call.context.generation_control) control = *call.context.generation_control;
  speculative::CandidateTreeRequest request{std::move(call.context), std::move(control), call.tool_protocol,
                                            pipeline_generation::stream_chunks(call.stream)};
  return speculative::run_candidate_tree_generation(engine, std::move(request));
}

// This driver hands engine parts over as raw pointers, which must stay valid for the whole run;
// missing speculative metadata becomes a null pointer.
std::expected<GenerateResult, EngineError> dflash_driver(DriverCall& call) {
  auto& e = call.engine;
  std::optional<values::TokenizerTextDecoder> text;
  if (e.tokenizer) text.emplace(*e.tokenizer);
  const speculative::DFlashEngineView engine{e.pipeline.get(), &e.workflow_road->admission,
                                             e.metadata.speculative ? &*e.metadata.speculative : nullptr,
                                             e.files.model_dir, &e.turn_counter, nullptr};
  speculative::DFlashGenerationRequest request;
  // The control is copied out before the context is moved away below, because it is read from that
  // context.
  request.control = call.context.generation_control;
  request.tool_protocol = call.tool_protocol;
  request.context = std::move(call.context);
  request.tokenizer = text ? &*text : nullptr;
  request.stream = pipeline_generation::stream_chunks(call.stream);
  return speculative::run_dflash_generation(engine, std::move(request));
}

}  // namespace

void install_workflow_drivers(pipeline_generation::WorkflowRoad& road, EngineDecodeBackend backend) {
  // The backend is captured by value, so the callback keeps working after this call returns.
  road.candidate_tree_driver = [backend](DriverCall& call) { return candidate_tree_driver(call, backend); };
  road.dflash_driver = dflash_driver;
}

std::expected<void, EngineError> load_workflow_engine(EngineState& s, const std::filesystem::path& model_dir,
                                                      EngineConfig config, const ort::SessionConfig& session_config) {
  VANTRO_TRY_ASSIGN(auto loaded, workflow::load_workflow_pipeline(model_dir, config, session_config));
  s.files.model_dir = model_dir;
  // The package tokenizer was loaded with the pipeline's runtime state.
  if (loaded.tokenizer_path && loaded.runtime->tokenizer) {
    s.eos_token_ids = std::move(loaded.runtime->tokenizer->eos_token_ids);
    s.tokenizer = std::make_shared<const lexmint::Tokenizer>(std::move(loaded.runtime->tokenizer->tokenizer));
    // The constraint contexts share the same tokenizer pointer as the state.
    s.constraint_contexts = std::make_shared<constraint::ConstraintContexts>(s.tokenizer);
    loaded.runtime->tokenizer.reset();
    s.files.tokenizer_path = *loaded.tokenizer_path;
  }
  s.metadata = std::move(loaded.metadata);
  if (s.metadata.model) s.max_sequence_length = s.metadata.model->max_sequence_length;
  if (s.metadata.generation && s.metadata.generation->defaults) {
    const auto& d = *s.metadata.generation->defaults;
    s.generation_defaults = decode::PackageGenerationDefaults{d.top_k, d.temperature, d.top_p, d.do_sample};
  }
  // If the pool cannot be created, the load fails with context, but the fields already written to
  // s above stay written.
  auto cache = kv::PagedKvCache::create(kWorkflowPageSize, kWorkflowPages);
  if (!cache) return std::unexpected(EngineError(std::move(cache.error())).with_context("workflow engine KV page pool"));
  s.kv_cache = std::make_unique<kv::PagedKvCache>(std::move(*cache));
  scheduler::SchedulerConfig scheduler_config;
  // The batch size comes from the default SchedulerSettings, not from config; config's scheduler
  // settings are also reset to defaults below.
  scheduler_config.max_batch_size = SchedulerSettings{}.max_batch_size;
  s.scheduler = std::make_unique<scheduler::Scheduler>(scheduler_config);
  s.default_speculative = decode::SpeculativeNone{};
  auto road = std::make_shared<pipeline_generation::WorkflowRoad>();
  road->admission = std::move(loaded.admission);
  road->dflash_plan = speculative::has_dflash_execution_plan(s.metadata.speculative ? &*s.metadata.speculative : nullptr);
  install_workflow_drivers(*road, loaded.backend);
  s.workflow_road = std::move(road);
  s.pipeline = std::move(loaded.pipeline);
  s.governor = std::move(loaded.governor);
  s.memory_plan = std::move(loaded.memory_strategy);
  // The stored config always has its MTP width capped at 1 and default scheduler settings,
  // whatever the caller passed.
  config.mtp_width_cap = 1;
  config.scheduler = SchedulerSettings{};
  s.config = std::move(config);
  return {};
}

}  // namespace vantro::engine::load
