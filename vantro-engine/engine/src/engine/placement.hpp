// Where a model runs and how much memory the runtime arenas may take: the provider name used for
// variant choice, the "orvik." hints a model carries in its metadata and node annotations, the
// arena sizes they ask for, the placement they force or prefer, and the checks on weight
// placement and graph capture.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "strake/annotations.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/scheduler/budgets.hpp"

namespace onnx {
class ModelProto;
}

namespace vantro::engine::placement {

// Messages write `Cuda` as "cuda:{index}"; `debug()` is the structural form (`Cpu`, `Cuda(1)`).
struct PlacementDevice {
  enum class Kind : std::uint8_t { Cpu, Cuda };
  Kind kind = Kind::Cpu;
  std::uint32_t index = 0;  // Cuda only

  static PlacementDevice cpu() { return {Kind::Cpu, 0}; }
  static PlacementDevice cuda(std::uint32_t index) { return {Kind::Cuda, index}; }
  std::string display() const;
  std::string debug() const;
  friend auto operator<=>(const PlacementDevice&, const PlacementDevice&) = default;
};

// One `orvik.device` hint of a node: its value as written and its strength.
struct DeviceHint {
  std::string key;  // "orvik.device"
  std::string value;
  bool forced = false;
  friend bool operator==(const DeviceHint&, const DeviceHint&) = default;
};

struct MetadataHints {
  std::vector<DeviceHint> devices;
  std::optional<std::int64_t> arena_gpu_mb;
  std::optional<std::int64_t> arena_cpu_mb;
  std::vector<strake::AnnotationDiagnostic> diagnostics;
};

// The provider name used to choose a model-package variant; none for an empty chain.
std::optional<std::string> preferred_execution_provider_name(const std::vector<ort::ProviderSpec>& chain);

// The hints of an already decoded model (its metadata and every node's, subgraphs included).
MetadataHints metadata_hints_from_model(const onnx::ModelProto& model);
// Reads the model (text form by its "textproto" extension, else memory-mapped) and scans it.
std::expected<MetadataHints, EngineError> scan_metadata_hints(const std::filesystem::path& model_path);

// Warns about unrecognized and malformed hints, reports conflicting forced placements as error
// events and then refuses the load.
std::expected<void, EngineError> report_metadata_hint_diagnostics(const MetadataHints& hints);

// The measured capacities the default limits are fractions of; none when not measurable.
struct MemoryCapacities {
  std::optional<std::uint64_t> device;
  std::optional<std::uint64_t> host;
};

// The machine's physical memory for both tiers: what the default limits resolve against on a host
// without an accelerator (the device budget falls back to host memory there).
MemoryCapacities host_only_capacities();

// Replaces a default fraction limit (0.9 device, 0.25 host) by the hint's MiB. The result never
// exceeds what the default limit resolves to against the measured capacity; a limit the
// configuration set itself is never changed.
std::expected<void, EngineError> apply_arena_hints(scheduler::ConfiguredLimits& limits, const MetadataHints& hints,
                                                   const MemoryCapacities& capacities);

// The devices of the forced (or preferred) hints. An invalid forced value is an error; an
// invalid preferred value is warned about and skipped.
std::expected<std::set<PlacementDevice>, EngineError> collect_device_hints(const MetadataHints& hints, bool forced);

// Settles the placement. Without explicit session options the chain becomes the one provider of
// the placement (built with `single_provider`); with them the chain is only checked.
std::expected<void, EngineError> apply_placement_hints(ort::SessionConfig& config, const MetadataHints& hints,
                                                       bool explicit_session_options,
                                                       const runtime_config::RuntimeConfig& runtime);

// The first GPU provider's device: an NVIDIA device index, or another GPU provider's lower-cased
// name with its index; none without a GPU provider.
struct NvidiaDevice {
  std::uint32_t index = 0;
  friend bool operator==(const NvidiaDevice&, const NvidiaDevice&) = default;
};
struct OtherGpuDevice {
  std::string name;
  std::uint32_t index = 0;
  friend bool operator==(const OtherGpuDevice&, const OtherGpuDevice&) = default;
};
using GpuDevice = std::variant<std::monostate, NvidiaDevice, OtherGpuDevice>;
std::expected<GpuDevice, EngineError> cuda_device_from_providers(const std::vector<ort::ProviderSpec>& chain);

// What `check_weight_placement` reads of the memory-strategy plan.
enum class MemoryStrategy : std::uint8_t { FullResident, Compatibility, Unknown, DynamicWeightResidency, MoeRoutingAware };
struct WeightPlacementPlan {
  MemoryStrategy strategy = MemoryStrategy::Unknown;
  bool weight_offload = false;  // the plan's memory policy enables weight offload
  std::uint64_t total_weight_bytes = 0;
  std::optional<std::uint64_t> resolved_device_budget_bytes;
};
std::expected<void, EngineError> check_weight_placement(const WeightPlacementPlan& plan, bool has_gpu_provider);

// Warns when graph capture is enabled on an NVIDIA provider for a model with top-level If, Loop
// or Scan nodes. Read failures are silent.
void warn_graph_capture_control_flow(const ort::SessionConfig& config, const std::filesystem::path& model_path);
// The same over an already decoded model (so the load reads the file once).
void warn_graph_capture_control_flow(const ort::SessionConfig& config, const std::filesystem::path& model_path,
                                     const onnx::ModelProto& model);
// The check itself: a top-level If, Loop or Scan node of the default domain.
bool has_top_level_control_flow(const onnx::ModelProto& model);

// VANTRO_MANAGED_WEIGHT_STREAMING is "1", "on", "yes" or "true" (trimmed, any case).
bool managed_weight_streaming_forced();
bool managed_weight_streaming_value(std::optional<std::string_view> value);

// Whether a chain entry is an NVIDIA GPU provider (vendor or device name mentions "nvidia").
bool is_nvidia_gpu(const ort::ProviderSpec& provider);

}  // namespace vantro::engine::placement
