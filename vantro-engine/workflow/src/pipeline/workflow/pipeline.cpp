/*
 * Builds a workflow pipeline from its declaration and keeps the helpers that read and reset its
 * shared per-session state. Full setup loads ONNX sessions, lowers the spec into a plan, indexes
 * plan nodes by address into site tables, and then plans execution islands, which moves nodes and
 * forces the tables to be indexed again. The one-argument setup skips sessions and islands. The
 * session, adapter and statistics helpers each take read or write access to one store in the
 * pipeline state before touching it.
 */
#include "pipeline/workflow/pipeline.hpp"

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/islands/materialize.hpp"
#include "pipeline/islands/planning.hpp"
#include "pipeline/workflow/analyses.hpp"
#include "pipeline/workflow/ownership.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

#include "pipeline/values/engine_failure.hpp"
#include "pipeline/values/messages.hpp"

namespace vantro::engine::workflow {
namespace {

constexpr std::string_view kPipelineTarget = "vantro_engine::pipeline";

// Recursively records per-node data keyed by node address, so each table is valid only while those
// nodes stay where they are.
void index_node(WorkflowPipeline& pipeline, const metadata::WorkflowNode& node) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, metadata::SequenceNode>) {
          for (const auto& child : n.nodes) index_node(pipeline, child);
        } else if constexpr (std::is_same_v<N, metadata::LoopNode>) {
          // Setup and body are indexed before the loop's own site; setup is dereferenced without a
          // check.
          index_node(pipeline, *n.setup);
          index_node(pipeline, *n.body);
          LoopSite site;
          site.cells.reserve(n.carried.size());
          for (const auto& carry : n.carried) {
            auto cell = pipeline.spec.state.find(carry.cell);
            // An unknown cell is stored as nullptr so that positions stay aligned with n.carried.
            site.cells.push_back(cell == pipeline.spec.state.end() ? nullptr : &cell->second);
          }
          pipeline.loop_sites.insert_or_assign(&n, std::move(site));
          // A loop counts as a token loop when its body emits any output declared with the Tokens
          // role.
          std::set<std::string> emitted;
          collect_emit_output_names(*n.body, emitted);
          for (const auto& name : emitted) {
            auto it = pipeline.spec.outputs.find(name);
            if (it != pipeline.spec.outputs.end() && it->second.role == metadata::WorkflowOutputRole::Tokens) {
              pipeline.token_loops.insert(&n);
            }
          }
        } else if constexpr (std::is_same_v<N, metadata::BranchNode>) {
          for (const auto& [key, child] : n.cases) index_node(pipeline, child);
          if (n.default_node) index_node(pipeline, **n.default_node);
        } else if constexpr (std::is_same_v<N, metadata::InvokeNode>) {
          InvokeSite site;
          // For example, component "decoder" gets the key "component:decoder".
          site.step_key = fmt::format("component:{}", n.component);
          // A component missing from the spec leaves the site's component null and its contract
          // unset.
          if (auto it = pipeline.spec.components.find(n.component); it != pipeline.spec.components.end()) {
            site.component = &it->second;
            if (it->second.contract) site.contract = it->second.contract->id;
          }
          site.outputs.assign(n.outputs.begin(), n.outputs.end());
          // emplace keeps an existing entry for the same node, while loop sites use
          // insert_or_assign and replace theirs.
          pipeline.invoke_sites.emplace(&n, std::move(site));
        }
      },
      static_cast<const metadata::WorkflowNode::variant&>(node));
}

// Lowers the pipeline's declaration and precomputes the interpreter's per-step data.
std::expected<void, EngineError> plan_pipeline(WorkflowPipeline& pipeline) {
  return base::guard(values::engine_failure, [&]() -> std::expected<void, EngineError> {
    auto plan = metadata::plan_workflow_state(pipeline.spec);
    if (!plan) return std::unexpected(values::messages::workflow_lowering(plan.error().text()));
    pipeline.plan = std::move(*plan);
    // Indexing runs after the plan is moved into the pipeline, because the keys are the addresses
    // of nodes inside pipeline.plan.
    index_node(pipeline, pipeline.plan.root);
    pipeline.conditional_emit_outputs = collect_conditional_emit_outputs(pipeline.plan.root);
    pipeline.movable_emit_values = collect_movable_emit_values(pipeline.plan.root, pipeline.spec);
    pipeline.once_per_pass_values = collect_once_per_pass_values(pipeline.plan.root);
    // Computed with no island components here; island planning recomputes it.
    pipeline.stable_components = collect_stable_components(pipeline.plan.root, {});
    return {};
  });
}

}  // namespace

void index_workflow_node(WorkflowPipeline& pipeline, const metadata::WorkflowNode& node) { index_node(pipeline, node); }

// Leaves the package root, sessions, speculative contract, adapters and islands unset.
std::expected<std::unique_ptr<WorkflowPipeline>, EngineError> setup_workflow_pipeline(metadata::WorkflowSpecWire spec) {
  return base::guard(values::engine_failure, [&]() -> std::expected<std::unique_ptr<WorkflowPipeline>, EngineError> {
    auto pipeline = std::make_unique<WorkflowPipeline>();
    pipeline->spec = std::move(spec);
    VANTRO_TRY(plan_pipeline(*pipeline));
    return pipeline;
  });
}

// The component sessions load before the declaration is lowered, so a package whose components
// cannot load reports that first.
std::expected<std::unique_ptr<WorkflowPipeline>, EngineError> setup_workflow_pipeline(metadata::WorkflowSpecWire spec,
                                                                                     const PackageSetup& package) {
  return base::guard(values::engine_failure, [&]() -> std::expected<std::unique_ptr<WorkflowPipeline>, EngineError> {
    auto pipeline = std::make_unique<WorkflowPipeline>();
    pipeline->spec = std::move(spec);
    pipeline->package_root = package.package_root;
    // Optional package settings are copied only when they are present.
    if (package.speculative) pipeline->speculative = *package.speculative;
    if (package.adapters) pipeline->adapter_service = *package.adapters;
    if (package.preprocessing) pipeline->preprocessing = *package.preprocessing;
    if (auto loaded = load_component_sessions(*pipeline, package.package_root, package.session_config); !loaded) {
      return std::unexpected(values::messages::workflow_components(loaded.error().to_string()));
    }
    VANTRO_TRY(plan_pipeline(*pipeline));
    VANTRO_TRY(plan_pipeline_islands(*pipeline, package));
    return pipeline;
  });
}

std::expected<void, EngineError> plan_pipeline_islands(WorkflowPipeline& pipeline, const PackageSetup& package) {
  return base::guard(values::engine_failure, [&]() -> std::expected<void, EngineError> {
    auto table = islands::island_component_table(pipeline, package.package_root, package.session_config);
    // Components that the driver invokes itself are removed from the table before any island is
    // built.
    for (const auto& name : package.driver_invoked_components) {
      if (auto entry = table.find(name); entry != table.end()) table.erase(entry);
    }
    const auto shared_values = resolve_state_cell_ownership(package.speculative, pipeline.spec);
    islands::IslandEngineContext context;
    context.session_config = package.session_config;
    context.cache = islands::LinkedModelCache::from_config(runtime_config::runtime_config());
    if (const auto* decoded = package.component_models) {
      context.fuse = [decoded](std::uint64_t index, std::span<const islands::IslandInvocation> run,
                               const islands::ComponentModelPaths& paths, const islands::ExportedValues& exported) {
        return islands::fuse_decoded_island_run(index, run, paths, exported, *decoded);
      };
    }
    const auto builder = islands::island_builder(pipeline.spec, table, context, shared_values);
    const auto& extra_reads = pipeline.once_per_pass_values;

    // The residency needed for duplicate initializers is estimated before planning, so that it can
    // be admitted first.
    VANTRO_TRY_ASSIGN(const auto reserved, islands::plan_island_initializer_residency(pipeline.plan.root, pipeline.spec,
                                                                                       table, extra_reads, builder));
    auto* reservation = package.initializer_reservation;
    if (reservation) {
      VANTRO_TRY_ASSIGN(const auto refusal, reservation->admit(reserved));
      if (refusal) {
        diag::warn(kPipelineTarget,
                   "workflow execution-island fusion declined because duplicate initializer residency was not admitted",
                   {{"additional_initializer_reservation", std::to_string(reserved)}, {"error", *refusal}});
        // On refusal the reservation settles at zero and the function returns that result; no
        // islands are planned, and the index from plan_pipeline stays in place.
        return reservation->settle(0);
      }
    }

    auto planned = islands::plan_execution_islands(pipeline.plan.root, pipeline.spec, table, extra_reads, builder);
    if (!planned) return std::unexpected(values::messages::workflow_islands(planned.error().to_string()));
    // With a reservation the live byte count is settled; without one, live bytes may not exceed
    // the earlier estimate.
    VANTRO_TRY_ASSIGN(const auto live, islands::sum_island_initializer_bytes(*planned));
    if (reservation) {
      VANTRO_TRY(reservation->settle(live));
    } else if (live > reserved) {
      return std::unexpected(EngineError::static_message("live workflow initializer residency exceeded its admitted maximum"));
    }
    pipeline.islands = std::move(*planned);

    // Planning moved nodes, so every address-keyed table is built again; the islands' unfused
    // steps run when a request overrides one of their components.
    pipeline.invoke_sites.clear();
    pipeline.loop_sites.clear();
    pipeline.token_loops.clear();
    index_node(pipeline, pipeline.plan.root);
    // Components absorbed into islands are passed in so that stable-component collection can
    // account for them.
    NameSet island_components;
    for (const auto& island : pipeline.islands.items) {
      if (island->unfused) index_node(pipeline, *island->unfused);
      island_components.insert(island->component_names.begin(), island->component_names.end());
    }
    pipeline.stable_components = collect_stable_components(pipeline.plan.root, island_components);
    return {};
  });
}

std::expected<void, EngineError> load_component_sessions(WorkflowPipeline& pipeline,
                                                         const std::filesystem::path& package_root,
                                                         const ort::SessionConfig& config) {
  return base::guard(values::engine_failure, [&]() -> std::expected<void, EngineError> {
    // One ONNX Runtime environment is acquired and shared by every session created below.
    VANTRO_TRY_ASSIGN(auto env, ort::OrtEnvironment::acquire("vantro-pipeline"));
    for (const auto& [name, component] : pipeline.spec.components) {
      // Only ONNX implementations get a session; the artifact path is resolved against the package
      // root.
      const auto* onnx = std::get_if<metadata::OnnxImplementation>(&component.implementation);
      if (!onnx) continue;
      VANTRO_TRY_ASSIGN(auto session, ort::Session::create(env, (package_root / onnx->artifact).string(), config));
      pipeline.sessions.insert_or_assign(name, std::move(session));
    }
    return {};
  });
}

std::expected<void, EngineError> drop_session_state(WorkflowPipeline& pipeline, std::string_view session) {
  {
    // The inner block ends write access to the stores before the session versions are written.
    VANTRO_TRY_ASSIGN(auto stores, pipeline.state.stores.write());
    // State and effect entries are keyed by a pair whose first element is the session; output
    // entries use a tuple whose first element is the session.
    std::erase_if(stores->state, [&](const auto& entry) { return entry.first.first == session; });
    std::erase_if(stores->effects, [&](const auto& entry) { return entry.first.first == session; });
    std::erase_if(stores->outputs, [&](const auto& entry) { return std::get<0>(entry.first) == session; });
  }
  VANTRO_TRY_ASSIGN(auto versions, pipeline.state.session_versions.write());
  if (auto it = versions->find(session); it != versions->end()) versions->erase(it);
  return {};
}

std::expected<std::optional<std::vector<std::int64_t>>, EngineError> session_conversation(const WorkflowPipeline& pipeline,
                                                                                          std::string_view session) {
  // The first session-scoped cell with a continuation final writer decides the result; no such
  // cell gives nullopt.
  for (const auto& [name, cell] : pipeline.plan.lowered.cells) {
    if (!cell.session_scoped || !std::holds_alternative<metadata::ContinuationFinalWriter>(cell.final_writer)) continue;
    VANTRO_TRY_ASSIGN(const auto stores, pipeline.state.stores.read());
    auto it = stores->state.find({std::string(session), name});
    // With no stored value, or a value that cannot be read as 64-bit ids, the result is an empty
    // conversation.
    if (it == stores->state.end() || !it->second) return std::vector<std::int64_t>{};
    auto ids = it->second->to_vec_i64();
    if (!ids) return std::vector<std::int64_t>{};
    return std::move(*ids);
  }
  return std::nullopt;
}

std::expected<std::uint64_t, EngineError> session_conversation_length(const WorkflowPipeline& pipeline,
                                                                      std::string_view session) {
  VANTRO_TRY_ASSIGN(const auto conversation, session_conversation(pipeline, session));
  // A workflow with no conversation cell reports length zero.
  return conversation ? conversation->size() : 0;
}

std::expected<void, EngineError> record_adapter_use(WorkflowPipeline& pipeline, std::string_view name) {
  VANTRO_TRY_ASSIGN(auto uses, pipeline.state.adapter_uses.write());
  auto it = uses->find(name);
  // A first use inserts zero, which the next line raises to one.
  if (it == uses->end()) it = uses->emplace(std::string(name), 0).first;
  it->second += 1;
  return {};
}

std::expected<void, EngineError> record_pass_statistics(WorkflowPipeline& pipeline, PassRecord record) {
  Nanos elapsed = 0;
  if (record.started) {
    // A negative duration is clamped to zero; without a start time, the pass is still counted with
    // zero elapsed time.
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *record.started).count();
    elapsed = d < 0 ? 0 : static_cast<Nanos>(d);
  }
  VANTRO_TRY_ASSIGN(auto stats, pipeline.state.pass_statistics.write());
  stats->pass_count += 1;
  // Only the pass count and total time accumulate; every last-pass field is overwritten.
  stats->total_nanos += elapsed;
  stats->last_nanos = elapsed;
  stats->last_first_output_latency = record.first_output_latency;
  stats->last_emit_times = std::move(record.emit_times);
  stats->last_finish_code = record.finish_code;
  stats->last_loop_iterations = record.loop_iterations;
  stats->last_invocations = record.invocations;
  stats->last_executions = std::move(record.executions);
  stats->last_elapsed = std::move(record.elapsed);
  stats->last_emits = record.emits;
  stats->last_emitted_elements = record.emitted_elements;
  return {};
}

}  // namespace vantro::engine::workflow
