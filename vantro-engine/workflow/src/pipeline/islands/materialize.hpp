// Island materialisation: a run fused into one model, the shared-KV pairs of its aliased state, the
// model's place (in memory or in the linked-model cache), its session and its graph-capture verdict.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pipeline/islands/island_types.hpp"
#include "pipeline/islands/linked_model_cache.hpp"
#include "pipeline/islands/planning.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::islands {

// A fused model as a session is opened from it: the cached `model.onnx`, or the bytes.
using IslandModelSource = std::variant<std::filesystem::path, std::string_view>;

// Opens an island session from a cached model file or from model bytes.
std::expected<ort::Session, EngineError> open_island_session(std::uint64_t index, const IslandModelSource& source,
                                                             const ort::SessionConfig& config);

// The fusion step with its refusals as engine errors.
std::expected<FusedIslandModel, EngineError> fuse_island_run(std::uint64_t index, std::span<const IslandInvocation> run,
                                                             const ComponentModelPaths& models,
                                                             const ExportedValues& exported);
// The same over component models already decoded (members missing from `decoded` are read).
std::expected<FusedIslandModel, EngineError> fuse_decoded_island_run(std::uint64_t index,
                                                                     std::span<const IslandInvocation> run,
                                                                     const ComponentModelPaths& models,
                                                                     const ExportedValues& exported,
                                                                     const DecodedComponentModels& decoded);

// What materialisation uses of the engine: the fusion step, session opening (by default in the
// "vantro-pipeline" environment) and the CUDA allocator (none by default); tests replace them.
struct IslandEngineContext {
  // The component session settings; `graph_capture` is ONNX Runtime's CUDA graph capture switch.
  ort::SessionConfig session_config;
  std::function<std::expected<FusedIslandModel, EngineError>(std::uint64_t index, std::span<const IslandInvocation> run,
                                                             const ComponentModelPaths& models,
                                                             const ExportedValues& exported)>
      fuse = fuse_island_run;
  std::function<std::expected<ort::Session, EngineError>(std::uint64_t index, const IslandModelSource& source,
                                                         const ort::SessionConfig& config)>
      create_session = open_island_session;
  // The session's device allocator for device KV, or null when unavailable (a build without CUDA).
  std::function<std::expected<std::shared_ptr<ort::Allocator>, EngineError>(const ort::Session& session)>
      device_allocator = [](const ort::Session&) -> std::expected<std::shared_ptr<ort::Allocator>, EngineError> {
    return nullptr;
  };
  LinkedModelCache cache;
};

// The values of the run that are read outside it.
ExportedValues island_exported_values(std::span<const IslandInvocation> run, const ConsumerCounts& counts);

std::expected<FusedIslandModel, EngineError> fuse_island_model(std::uint64_t index, const std::string& placement,
                                                               std::span<const IslandInvocation> run,
                                                               const IslandComponentTable& components,
                                                               const IslandEngineContext& context,
                                                               const ConsumerCounts& counts);

std::expected<IslandRuntime, EngineError> materialize_execution_island(
    std::uint64_t index, const std::string& placement, std::span<const IslandInvocation> run,
    const metadata::WorkflowSpecWire& spec, const IslandComponentTable& components, const IslandEngineContext& context,
    const ConsumerCounts& counts, const NameSet& shared_view_values);

// The initializer bytes of every island.
std::expected<std::uint64_t, EngineError> sum_island_initializer_bytes(const IslandList& islands);

// Planning's builder over the real fusion and materialisation.
IslandBuilder island_builder(const metadata::WorkflowSpecWire& spec, const IslandComponentTable& components,
                             const IslandEngineContext& context, const NameSet& shared_view_values);

}  // namespace vantro::engine::islands
