// Execution-island planning: which runs of consecutive invocations fuse into one island, and how
// many initializer bytes the islands would hold.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/islands/island_types.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::workflow {
struct WorkflowPipeline;
}  // namespace vantro::engine::workflow

namespace vantro::engine::islands {

// The loaded ONNX components of a pipeline: sessions, ports, model files under `package_root`, and
// the NVIDIA device of the configuration's first NVIDIA GPU provider.
IslandComponentTable island_component_table(const workflow::WorkflowPipeline& pipeline,
                                            const std::filesystem::path& package_root,
                                            const ort::SessionConfig& config);

// Where a fusible step runs ("cpu" or "cuda:{}"), or none when the step may not join an island.
std::optional<std::string> island_placement_key(const metadata::WorkflowNode& step, const metadata::WorkflowSpecWire& spec,
                                                const IslandComponentTable& components);

// The invocation of an Invoke step; any other step fails.
std::expected<IslandInvocation, EngineError> island_invoke_nodes(const metadata::WorkflowNode& step);

// The ports of a component derived from its session's port descriptions, or none when one of them
// cannot be represented.
std::optional<metadata::ComponentPorts> port_contracts_from_session(const IslandComponent& component);

// Reads of every value in the tree, plus one for each extra-read value.
ConsumerCounts island_consumer_counts(const metadata::WorkflowNode& root, const NameSet& extra_reads);

// What planning asks of fusion: the initializer bytes of a fused run, and the runtime record of a
// run (materialisation). Tests replace both.
struct IslandBuilder {
  using Run = std::span<const IslandInvocation>;
  std::function<std::expected<std::uint64_t, EngineError>(std::uint64_t index, const std::string& placement, Run run,
                                                          const ConsumerCounts& counts)>
      initializer_bytes;
  std::function<std::expected<IslandRuntime, EngineError>(std::uint64_t index, const std::string& placement, Run run,
                                                          const ConsumerCounts& counts)>
      materialize;
};

// Replaces each fusible run of a Sequence by an ExecutionIsland step and returns the islands in
// index order. A run that does not materialise stays unfused with a warning.
std::expected<IslandList, EngineError> plan_execution_islands(metadata::WorkflowNode& root,
                                                                              const metadata::WorkflowSpecWire& spec,
                                                                              const IslandComponentTable& components,
                                                                              const NameSet& extra_reads,
                                                                              const IslandBuilder& builder);

// The initializer bytes of the islands that planning would form; changes nothing and reports no
// fusion failure.
std::expected<std::uint64_t, EngineError> plan_island_initializer_residency(const metadata::WorkflowNode& root,
                                                                            const metadata::WorkflowSpecWire& spec,
                                                                            const IslandComponentTable& components,
                                                                            const NameSet& extra_reads,
                                                                            const IslandBuilder& builder);

}  // namespace vantro::engine::islands
