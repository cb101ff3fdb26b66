/*
 * Turns a run of adjacent invocations into one executable island and records how that island
 * should run. The run's outputs that are read outside it are found first. The context's `fuse`
 * hook then merges the component models, and read-write state aliases are mapped onto fused port
 * names. A session is opened from the model bytes, or from a linked-model path in the cache, with
 * one retry without graph capture. CUDA placements also get a device allocator, and the results
 * land in an `IslandRuntime` together with a capture verdict. `island_builder` packages fusion and
 * materialisation as planning's two callbacks.
 */
#include "pipeline/islands/materialize.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <map>

#include "engine/errors/component_errors.hpp"
#include "pipeline/islands/island_execution.hpp"
#include "pipeline/values/engine_failure.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/env.hpp"

namespace vantro::engine::islands {
namespace {

namespace md = metadata;

// True for keys of the form `island_placement_key` builds for NVIDIA devices, such as "cuda:0";
// "cpu" is false.
bool cuda_placement(std::string_view placement) { return placement.size() > 4 && placement.starts_with("cuda:"); }

// Components with an empty `model_path` are left out of the map, so fusion sees only components
// that name a model file.
ComponentModelPaths model_paths(const IslandComponentTable& components) {
  ComponentModelPaths paths;
  for (const auto& [name, component] : components) {
    // A name already present keeps its first path, because emplace does not overwrite.
    if (!component.model_path.empty()) paths.emplace(name, component.model_path);
  }
  return paths;
}

// Fused input name to fused output name for every read-write alias of a permitted or required
// state group whose ports the run binds.
std::expected<std::unordered_map<std::string, std::string>, EngineError> shared_kv_pairs(
    std::uint64_t index, std::span<const IslandInvocation> run, const md::WorkflowSpecWire& spec,
    const FusedIslandModel& fused) {
  std::unordered_map<std::string, std::string> pairs;
  // No serving section or an empty run means there is no aliased state to bind, so the result is
  // an empty map rather than an error.
  if (!spec.serving || run.empty()) return pairs;
  for (const auto& [group_name, group] : spec.serving->state_service.groups) {
    // Groups marked Forbidden never share buffers; every other aliasing mode is paired.
    if (group.aliasing == md::StateAliasing::Forbidden) continue;
    for (const auto& invocation : run) {
      // A group's ports are keyed by component name, so invocations of components outside the
      // group are skipped.
      auto ports = group.ports.find(invocation.component);
      if (ports == group.ports.end()) continue;
      for (const auto& [alias_name, alias] : ports->second) {
        // Only read-write aliases that name an output port can pair an input buffer with an output
        // buffer.
        if (alias.access != md::StatePortAccess::ReadWrite || !alias.output) continue;
        auto in = invocation.inputs.find(alias.input);
        auto out = invocation.outputs.find(*alias.output);
        // An alias whose ports this invocation leaves unbound is skipped; it is not an error.
        if (in == invocation.inputs.end() || out == invocation.outputs.end()) continue;
        const std::string* fused_input = nullptr;
        // `fused_inputs` maps fused port name to value name, so the name is found by a linear
        // search on the value, and the first match wins.
        for (const auto& [name, value] : fused.fused_inputs) {
          if (value == in->second) {
            fused_input = &name;
            break;
          }
        }
        // The invocation binds the value, but the fused model has no input carrying it. This
        // happens, for example, when another member of the run produces the value. The alias then
        // cannot be shared, and the whole island fails.
        if (!fused_input) {
          return std::unexpected(EngineError::message(fmt::format("execution island {} cannot bind shared KV input '{}.{}'",
                                                                  index, invocation.component, alias.input)));
        }
        const std::string* fused_output = nullptr;
        for (const auto& [name, value] : fused.fused_outputs) {
          if (value == out->second) {
            fused_output = &name;
            break;
          }
        }
        if (!fused_output) {
          return std::unexpected(EngineError::message(fmt::format(
              "execution island {} cannot bind shared KV output '{}.{}'", index, invocation.component, *alias.output)));
        }
        // If two aliases resolve to the same fused input, the later one in iteration order
        // replaces the earlier.
        pairs.insert_or_assign(*fused_input, *fused_output);
      }
    }
  }
  return pairs;
}

}  // namespace

std::expected<FusedIslandModel, EngineError> fuse_island_run(std::uint64_t index, std::span<const IslandInvocation> run,
                                                             const ComponentModelPaths& models,
                                                             const ExportedValues& exported) {
  auto fused = fuse_island_components(index, run, models, exported);
  if (!fused) {
    // Out-of-memory keeps its own error kind so callers can tell it apart. Every other fusion
    // refusal becomes a plain message error.
    if (fused.error().kind == IslandFusionError::Kind::OutOfMemory) return std::unexpected(EngineError::out_of_memory());
    return std::unexpected(EngineError::message(fused.error().message()));
  }
  return std::move(*fused);
}

std::expected<FusedIslandModel, EngineError> fuse_decoded_island_run(std::uint64_t index,
                                                                     std::span<const IslandInvocation> run,
                                                                     const ComponentModelPaths& models,
                                                                     const ExportedValues& exported,
                                                                     const DecodedComponentModels& decoded) {
  // Same as `fuse_island_run`, except it passes the already-decoded models so fusion can reuse
  // them.
  auto fused = fuse_island_components(index, run, models, exported, &decoded);
  if (!fused) {
    if (fused.error().kind == IslandFusionError::Kind::OutOfMemory) return std::unexpected(EngineError::out_of_memory());
    return std::unexpected(EngineError::message(fused.error().message()));
  }
  return std::move(*fused);
}

std::expected<ort::Session, EngineError> open_island_session(std::uint64_t index, const IslandModelSource& source,
                                                             const ort::SessionConfig& config) {
  // The session is built inside `base::guard` with `values::engine_failure`.
  return base::guard(values::engine_failure, [&]() -> std::expected<ort::Session, EngineError> {
    VANTRO_TRY_ASSIGN(auto env, ort::OrtEnvironment::acquire("vantro-pipeline"));
    FusedModelSource fused;
    // A path opens the model from a file. Otherwise the string_view borrows the caller's bytes,
    // which must stay alive until the session has been created.
    if (const auto* path = std::get_if<std::filesystem::path>(&source)) {
      fused.model = *path;
    } else {
      fused.model = std::get<std::string_view>(source);
    }
    return create_island_session(std::move(env), index, fused, config);
  });
}

// Tallies how often each value is read by the run's own inputs, then exports an output when the
// workflow-wide count is larger. Example: output "h" is read twice in the whole tree and once
// inside the run, so 1 < 2 and it is exported. An output with no readers anywhere has total 0 and
// is not exported.
ExportedValues island_exported_values(std::span<const IslandInvocation> run, const ConsumerCounts& counts) {
  // Keys are views into the invocations' strings, so this map is only valid while `run` is.
  std::map<std::string_view, std::uint64_t> internal;
  for (const auto& invocation : run) {
    for (const auto& [port, value] : invocation.inputs) internal[value] += 1;
  }
  ExportedValues exported;
  for (const auto& invocation : run) {
    for (const auto& [port, value] : invocation.outputs) {
      auto used = internal.find(value);
      auto read = counts.find(value);
      const std::uint64_t inside = used == internal.end() ? 0 : used->second;
      const std::uint64_t total = read == counts.end() ? 0 : read->second;
      if (inside < total) exported.insert(value);
    }
  }
  return exported;
}

std::expected<FusedIslandModel, EngineError> fuse_island_model(std::uint64_t index, const std::string& placement,
                                                               std::span<const IslandInvocation> run,
                                                               const IslandComponentTable& components,
                                                               const IslandEngineContext& context,
                                                               const ConsumerCounts& counts) {
  const auto exported = island_exported_values(run, counts);
  VANTRO_TRY_ASSIGN(auto fused, context.fuse(index, run, model_paths(components), exported));
  // Linked external initializers are only accepted on a CUDA placement whose session config asks
  // for graph capture. Anything else is refused here, before any session is opened.
  if (!fused.linked_external_initializers.empty() && (!cuda_placement(placement) || !context.session_config.graph_capture)) {
    return std::unexpected(
        EngineError::static_message("file-backed external-data fusion requires ORT-managed CUDA graph capture"));
  }
  return fused;
}

std::expected<IslandRuntime, EngineError> materialize_execution_island(
    std::uint64_t index, const std::string& placement, std::span<const IslandInvocation> run,
    const metadata::WorkflowSpecWire& spec, const IslandComponentTable& components, const IslandEngineContext& context,
    const ConsumerCounts& counts, const NameSet& shared_view_values) {
  return base::guard(values::engine_failure, [&]() -> std::expected<IslandRuntime, EngineError> {
    VANTRO_TRY_ASSIGN(auto fused, fuse_island_model(index, placement, run, components, context, counts));
    // A local copy, so that the retry below can switch capture off without touching the shared
    // context.
    auto settings = context.session_config;
    // Remembers what was requested before any fallback changes `settings`.
    const bool capture_switch = settings.graph_capture;
    VANTRO_TRY_ASSIGN(auto kv_pairs, shared_kv_pairs(index, run, spec, fused));

    // Views `fused.model_bytes`, which is never moved out of `fused`, so the view stays valid
    // while `fused` lives.
    IslandModelSource source = std::string_view(fused.model_bytes);
    if (!fused.linked_external_initializers.empty()) {
      // The model refers to file-backed initializers, so it is opened through a path that
      // `prepare_linked_model` prepares in the context's cache rather than from memory.
      VANTRO_TRY_ASSIGN(auto path, prepare_linked_model(fused.model_bytes, fused.linked_external_initializers, context.cache));
      source = std::move(path);
    }
    std::optional<std::string> blocker;
    // First attempt uses the requested settings. If it fails and capture was on, a second attempt
    // runs without capture, and the first error becomes the blocker text. If capture was off, or
    // the second attempt also fails, that error is returned.
    auto session = context.create_session(index, source, settings);
    if (!session) {
      if (!capture_switch) return std::unexpected(std::move(session.error()));
      blocker = fmt::format("ORT rejected CUDA graph capture for this island; using stable binding: {}",
                            session.error().to_string());
      settings.graph_capture = false;
      session = context.create_session(index, source, settings);
      if (!session) return std::unexpected(std::move(session.error()));
    }

    std::shared_ptr<ort::Allocator> allocator;
    // Only CUDA placements ask for an allocator. An error from the hook fails the island, while a
    // null result (the default hook) leaves `allocator` empty and is reported as a capture blocker
    // below.
    if (cuda_placement(placement)) {
      auto acquired = context.device_allocator(*session);
      if (!acquired) {
        return std::unexpected(
            std::move(acquired.error()).with_context(fmt::format("execution island {} could not acquire CUDA allocator", index)));
      }
      allocator = std::move(*acquired);
    }

    std::uint64_t linked_bytes = 0;
    for (const auto& link : fused.linked_external_initializers) {
      // Overflow check before adding. Summing sizes whose total exceeds uint64 fails instead of
      // wrapping.
      if (link.size > std::numeric_limits<std::uint64_t>::max() - linked_bytes) {
        return std::unexpected(EngineError::static_message("linked external initializer size overflow"));
      }
      linked_bytes += link.size;
    }

    // The first matching reason wins, in order: retry reason, then non-CUDA placement, fusion
    // blockers joined with "; ", capture switched off, then missing allocator. Example: on
    // "cuda:0" with capture on, no fusion blockers and a null allocator, the blocker is the
    // allocator message.
    if (!blocker) {
      if (!cuda_placement(placement)) {
        blocker = "island is not placed on CUDA";
      } else if (!fused.capture_blockers.empty()) {
        blocker = fmt::format("{}", fmt::join(fused.capture_blockers, "; "));
      } else if (!capture_switch) {
        blocker = "CUDA graph capture is disabled by session options";
      } else if (!allocator) {
        blocker = "CUDA execution-island device allocator is unavailable";
      }
    }

    IslandRuntime record;
    record.index = index;
    record.session = std::make_shared<OrtIslandSession>(std::move(*session));
    // Rebuilds the original invoke steps, with empty effects, as a sequence. Planning only fuses
    // steps that have no effects, so nothing is lost.
    md::SequenceNode unfused;
    for (const auto& invocation : run) {
      record.component_names.push_back(invocation.component);
      unfused.nodes.emplace_back(md::InvokeNode{invocation.component, invocation.inputs, invocation.outputs, {}});
    }
    record.unfused = md::WorkflowNode(std::move(unfused));
    // Must read `fused.fused_inputs` before the next line moves it away.
    record.pass_invariant_inputs = collect_pass_invariant_inputs(fused.fused_inputs);
    record.inputs = std::move(fused.fused_inputs);
    record.outputs = std::move(fused.fused_outputs);
    record.shared_kv_pairs = std::move(kv_pairs);
    record.shared_view_values = shared_view_values;
    record.placement = placement;
    record.device_allocator = std::move(allocator);
    // Eligible only when no blocker was found above.
    record.capture_eligible = !blocker;
    record.capture_blocker = std::move(blocker);
    record.capture_abandoned = false;
    record.next_graph_id = first_graph_id(index);
    record.linked_initializer_bytes = linked_bytes;
    record.initializer_bytes = fused.initializer_bytes;
    record.node_count = fused.node_count;
    return record;
  });
}

// Adds every island's `initializer_bytes` and fails on uint64 overflow instead of wrapping.
std::expected<std::uint64_t, EngineError> sum_island_initializer_bytes(const IslandList& islands) {
  std::uint64_t total = 0;
  for (const auto& island : islands.items) {
    if (island->initializer_bytes > std::numeric_limits<std::uint64_t>::max() - total) {
      return std::unexpected(EngineError::static_message("workflow execution-island initializer size overflow"));
    }
    total += island->initializer_bytes;
  }
  return total;
}

// Both lambdas capture `spec`, `components`, `context` and `shared_view_values` by reference, so
// these must outlive the returned builder.
IslandBuilder island_builder(const metadata::WorkflowSpecWire& spec, const IslandComponentTable& components,
                             const IslandEngineContext& context, const NameSet& shared_view_values) {
  IslandBuilder builder;
  builder.initializer_bytes = [&](std::uint64_t index, const std::string& placement, IslandBuilder::Run run,
                                  const ConsumerCounts& counts) -> std::expected<std::uint64_t, EngineError> {
    // Performs a full fusion only to read its byte count; the fused model is then discarded.
    VANTRO_TRY_ASSIGN(auto fused, fuse_island_model(index, placement, run, components, context, counts));
    return fused.initializer_bytes;
  };
  builder.materialize = [&](std::uint64_t index, const std::string& placement, IslandBuilder::Run run,
                            const ConsumerCounts& counts) {
    return materialize_execution_island(index, placement, run, spec, components, context, counts, shared_view_values);
  };
  return builder;
}

}  // namespace vantro::engine::islands
