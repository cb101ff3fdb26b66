// Running an execution island: inputs from the pass's values, one stable binding per input
// signature that later runs refresh with only the inputs that changed, graph capture where the
// session allows it, and the fallbacks (graph run to binding run, binding run to eager run).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "pipeline/islands/island_runtime.hpp"
#include "pipeline/workflow/interpreter.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/env.hpp"

namespace vantro::engine::islands {

// Runs the island once and stores its outputs into `env`. `overrides` (may be null) holds the
// components the application replaced for this request.
std::expected<void, EngineError> run_execution_island(IslandRuntime& island, workflow::ValueEnv& env,
                                                      const workflow::ComponentOverrides* overrides);

// True when one of the island's components is overridden: its unfused steps must run instead.
bool island_overridden(const IslandRuntime& island, const workflow::ComponentOverrides* overrides);

// A host copy of an island-resident value.
std::expected<ort::OrtTensor, EngineError> materialize_island_value_on_host(IslandRuntime& island,
                                                                           const ort::OrtTensor& value);

// The fused model: bytes held in memory (not copied), or a `model.onnx` in the linked-model cache.
struct FusedModelSource {
  std::variant<std::string_view, std::filesystem::path> model;
};

// Opens the island's session: in-memory bytes under the name "workflow-island-{index}", a cache
// file by its path. The settings pass through unchanged.
std::expected<ort::Session, EngineError> create_island_session(std::shared_ptr<const ort::OrtEnvironment> env,
                                                               std::uint64_t index, const FusedModelSource& source,
                                                               const ort::SessionConfig& config);

// Drops every stable binding of the island.
void clear_stable_bindings(IslandRuntime& island);

// The facts about one input at a stable-binding hit.
struct RefreshFacts {
  bool epoch_changed = false;  // the binding's first run in this pass
  bool shared = false;         // the stable buffer is also written in place as an output
  bool pass_invariant = false;
  const void* source = nullptr;       // current data address of the workflow value
  const void* stable = nullptr;       // data address of the stable buffer
  const void* last_source = nullptr;  // address last copied into the stable buffer
  std::uint64_t generation = 0;       // current value generation (0: unknown)
  std::uint64_t last_generation = 0;  // generation last copied
};

// Whether the stable buffer must be refreshed from the workflow value.
bool input_needs_refresh(const RefreshFacts& facts);

}  // namespace vantro::engine::islands
