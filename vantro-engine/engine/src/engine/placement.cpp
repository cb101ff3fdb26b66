/*
 * Turns placement and memory hints in an ONNX model's metadata into session and scheduler
 * settings, and checks provider choices against them. scan_metadata_hints reads the model without
 * initializer values and feeds model-level and per-node metadata, recursing into subgraph
 * attributes, into an annotation builder. It then gathers device hints and arena sizes into
 * MetadataHints. Callers report the diagnostics, where a conflict between forced hints fails the
 * load, then apply arena hints to the configured memory limits and placement hints to the session
 * config. The remaining functions resolve a GPU device from a provider chain, refuse weight plans
 * that a GPU backend cannot offload, warn about CUDA graph capture over control flow, and read the
 * weight-streaming switch.
 */
#include "placement.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "onnx.proto3.pb.h"
#include "engine/governor/governor.hpp"
#include "load/decoder_file.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/strings.hpp"

namespace vantro::engine::placement {
namespace {

constexpr std::string_view kTarget = "vantro_engine::engine::placement";
constexpr std::int64_t kArenaMibLimit = std::int64_t{1} << 44;  // MiB that still fit a u64 byte count

// The model's nodes and metadata, without its initializers' values.
std::expected<onnx::ModelProto, EngineError> read_model_proto(const std::filesystem::path& path) {
  auto model = load::read_graph_interface(path);
  if (model) return std::move(*model);
  const auto& e = model.error();
  // Each failed read step gets its own message; Decode falls through to the message after the
  // switch.
  switch (e.step) {
    case load::GraphReadError::Step::Open:
      return std::unexpected(EngineError::message(fmt::format("Failed to open ONNX model '{}' for metadata-hint scanning", path.string())));
    case load::GraphReadError::Step::Convert:
      return std::unexpected(EngineError::message(fmt::format("Failed to read ONNX metadata hints: {}", e.loader->message())));
    case load::GraphReadError::Step::Read:
      return std::unexpected(EngineError::message(fmt::format("Failed to memory-map ONNX model '{}' for metadata-hint scanning", path.string())));
    case load::GraphReadError::Step::Decode: break;
  }
  return std::unexpected(EngineError::message(fmt::format("Failed to decode ONNX metadata hints: {}", e.loader->message())));
}

// Subgraphs nest at most this deep; deeper graphs are not scanned.
constexpr std::size_t kMaxGraphDepth = 64;

void scan_graph(const onnx::GraphProto& graph, strake::LocationPath& path, std::size_t depth,
                strake::AnnotationBuilder& builder) {
  // Returning here drops the hints of deeper subgraphs without any diagnostic.
  if (depth > kMaxGraphDepth) return;
  for (int n = 0; n < graph.node_size(); ++n) {
    const auto& node = graph.node(n);
    // Each segment carries both the node's name and its index. Every push is matched by a pop, so
    // the path is back at the parent graph before the next node.
    strake::push_node_segment(path, node.name(), static_cast<std::uint64_t>(n));
    for (const auto& prop : node.metadata_props()) {
      strake::AnnotationEntry entry;
      entry.scope = strake::AnnotationEntry::Scope::NodePath;
      entry.path = path;
      entry.key = prop.key();
      entry.value = prop.value();
      strake::accept_annotation_entry(builder, entry);
    }
    for (int a = 0; a < node.attribute_size(); ++a) {
      const auto& attr = node.attribute(a);
      // An attribute can hold one graph (g, as in If branches) or a list of graphs; list entries
      // also record their position in the list.
      if (attr.has_g()) {
        strake::push_location_segment(path, attr.name(), static_cast<std::uint64_t>(a));
        scan_graph(attr.g(), path, depth + 1, builder);
        path.pop_back();
      }
      for (int g = 0; g < attr.graphs_size(); ++g) {
        strake::push_location_segment(path, attr.name(), static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(g));
        scan_graph(attr.graphs(g), path, depth + 1, builder);
        path.pop_back();
      }
    }
    path.pop_back();
  }
}

void collect_devices(const strake::ModelAnnotations& annotations, MetadataHints& hints) {
  for (const auto& [target, node] : annotations.targets) {
    if (!node.device) continue;
    // Every hint gets the key orvik.device, the node's device value and whether it was forced.
    hints.devices.push_back({"orvik.device", *node.device, node.device_forced});
  }
}

bool is_default_fraction(const scheduler::ResourceLimit& limit, float fraction) {
  const auto* f = std::get_if<scheduler::ResourceLimit::Fraction>(&limit.value);
  return f && f->fraction == fraction;
}

std::expected<void, EngineError> apply_one_arena(scheduler::ResourceLimit& limit, float default_fraction,
                                                 std::optional<std::int64_t> mib, std::string_view key,
                                                 std::optional<std::uint64_t> capacity) {
  // The limit changes only while it still holds the default fraction and a hint exists, so a limit
  // set explicitly in configuration wins over the model.
  if (!is_default_fraction(limit, default_fraction) || !mib) return {};
  if (*mib < 0)
    return std::unexpected(EngineError::message(fmt::format("orvik.memory.{} must be a non-negative integer, got {}", key, *mib)));
  if (*mib >= kArenaMibLimit)
    return std::unexpected(EngineError::message(fmt::format("orvik.memory.{} is too large to represent in bytes: {}", key, *mib)));
  // For example, 2048 MiB << 20 gives 2147483648 bytes.
  std::uint64_t bytes = static_cast<std::uint64_t>(*mib) << 20;
  if (capacity) {
    // The hint may lower the default limit but never raise it.
    const double ceiling = std::floor(static_cast<double>(*capacity) * static_cast<double>(default_fraction));
    // Ceilings at or above 2^64 saturate, because converting such a double to u64 is undefined
    // behaviour.
    const auto cap = ceiling >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(ceiling);
    if (bytes > cap) {
      diag::warn(kTarget, "Clamping ONNX arena hint to the default memory limit",
                 {{"key", fmt::format("orvik.memory.{}", key)}, {"requested_bytes", std::to_string(bytes)},
                  {"limit_bytes", std::to_string(cap)}});
      bytes = cap;
    }
  }
  limit = scheduler::ResourceLimit::bytes(bytes);
  return {};
}

enum class DeviceParse { Ok, BadIndex, Unsupported };

DeviceParse parse_device(std::string_view raw, PlacementDevice& out) {
  // The value is trimmed and lower-cased first, so " GPU:1 " reads as gpu:1.
  std::string value = strings::ascii_lower(strings::trim_unicode(raw));
  if (value == "cpu" || value == "cpu:0") {
    out = PlacementDevice::cpu();
    return DeviceParse::Ok;
  }
  // A bare gpu or cuda means device 0.
  if (value == "gpu" || value == "cuda") {
    out = PlacementDevice::cuda(0);
    return DeviceParse::Ok;
  }
  // Anything without a gpu: or cuda: prefix, including cpu:1, is unsupported rather than a bad
  // index.
  std::string_view rest;
  if (value.starts_with("gpu:")) rest = std::string_view(value).substr(4);
  else if (value.starts_with("cuda:")) rest = std::string_view(value).substr(5);
  else return DeviceParse::Unsupported;
  // One leading plus is allowed, so cuda:+2 is device 2; a second sign or a letter counts as a bad
  // index.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return DeviceParse::BadIndex;
  std::uint32_t index = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
  // from_chars must consume the whole rest, so cuda:1x, or an index too large for u32, is a bad
  // index.
  if (ec != std::errc() || p != rest.data() + rest.size()) return DeviceParse::BadIndex;
  out = PlacementDevice::cuda(index);
  return DeviceParse::Ok;
}

bool is_gpu(const ort::ProviderSpec& p) { return p.descriptor.hardware_class == ort::HardwareClass::Gpu; }

std::optional<std::string> device_id_option(const ort::ProviderSpec& p) {
  auto it = p.options.find("device_id");
  if (it == p.options.end()) return std::nullopt;
  return it->second;
}

std::string provider_name(const ort::ProviderSpec& p) {
  // Falls back to the requested name when the descriptor has none.
  return p.descriptor.name.empty() ? p.requested : p.descriptor.name;
}

}  // namespace

std::string PlacementDevice::display() const {
  return kind == Kind::Cpu ? std::string("cpu") : fmt::format("cuda:{}", index);
}

std::string PlacementDevice::debug() const {
  return kind == Kind::Cpu ? std::string("Cpu") : fmt::format("Cuda({})", index);
}

std::optional<std::string> preferred_execution_provider_name(const std::vector<ort::ProviderSpec>& chain) {
  // Only the first provider in the chain decides the name.
  if (chain.empty()) return std::nullopt;
  const std::string& name = chain.front().requested;
  if (name == "cpu") return "CPUExecutionProvider";
  if (name == "cuda") return "CUDAExecutionProvider";
  if (name == "metal") return "MlxExecutionProvider";
  if (name == "coreml" || name == "core-ml" || name == "core_ml") return "CoreMLExecutionProvider";
  if (name == "webgpu" || name == "web-gpu" || name == "web_gpu") return "WebGpuExecutionProvider";
  // Names that already end in ExecutionProvider pass through unchanged: TensorrtExecutionProvider
  // stays as it is, while rocm becomes rocmExecutionProvider.
  if (name.size() > 16 && name.ends_with("ExecutionProvider")) return name;
  return fmt::format("{}ExecutionProvider", name);
}

MetadataHints metadata_hints_from_model(const onnx::ModelProto& model) {
  strake::AnnotationBuilder builder;
  for (const auto& prop : model.metadata_props()) {
    strake::AnnotationEntry entry;
    entry.scope = strake::AnnotationEntry::Scope::Model;
    entry.key = prop.key();
    entry.value = prop.value();
    strake::accept_annotation_entry(builder, entry);
  }
  strake::LocationPath path;
  // Model-level entries go in before any node entries; a model without a graph yields only
  // model-level hints.
  if (model.has_graph()) scan_graph(model.graph(), path, 0, builder);
  strake::ModelAnnotations annotations = strake::finish_annotations(std::move(builder));
  MetadataHints hints;
  collect_devices(annotations, hints);
  // Arena sizes are carried over unchecked here; apply_one_arena checks their sign and range.
  hints.arena_gpu_mb = annotations.arena_gpu_mb;
  hints.arena_cpu_mb = annotations.arena_cpu_mb;
  hints.diagnostics = std::move(annotations.diagnostics);
  return hints;
}

std::expected<MetadataHints, EngineError> scan_metadata_hints(const std::filesystem::path& model_path) {
  // A failure caught by base::guard is turned into an EngineError through on_failure, next to the
  // ordinary read errors.
  auto on_failure = [](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); };
  return base::guard(on_failure, [&]() -> std::expected<MetadataHints, EngineError> {
    VANTRO_TRY_ASSIGN(onnx::ModelProto model, read_model_proto(model_path));
    return metadata_hints_from_model(model);
  });
}

std::expected<void, EngineError> report_metadata_hint_diagnostics(const MetadataHints& hints) {
  // Unrecognized and malformed hints only warn. Every conflict is logged before the load fails, so
  // all of them are shown together.
  bool conflict = false;
  for (const auto& d : hints.diagnostics) {
    switch (d.kind) {
      case strake::AnnotationDiagnostic::Kind::Unrecognized:
        diag::warn(kTarget, "Ignoring unrecognized ONNX runtime metadata hint", {{"location", d.location}, {"key", d.key}});
        break;
      case strake::AnnotationDiagnostic::Kind::Malformed:
        diag::warn(kTarget, "Ignoring malformed ONNX runtime metadata hint",
                   {{"location", d.location}, {"key", d.key}, {"value", d.value}, {"expected", d.expected}});
        break;
      case strake::AnnotationDiagnostic::Kind::Conflict:
        conflict = true;
        diag::error(kTarget, "Conflicting forced ONNX runtime placement hints",
                    {{"node", d.node}, {"source_a", std::to_string(d.source_a)}, {"source_b", std::to_string(d.source_b)}});
        break;
    }
  }
  if (conflict)
    return std::unexpected(EngineError::message(
        "ONNX model metadata contains conflicting forced placement hints; remove one of the contradictory orvik.device "
        "declarations"));
  return {};
}

MemoryCapacities host_only_capacities() {
  // With no device information, both device and host capacity are physical RAM, so the VRAM clamp
  // is measured against host memory.
  const auto physical = governor::physical_memory_bytes();
  return {physical, physical};
}

std::expected<void, EngineError> apply_arena_hints(scheduler::ConfiguredLimits& limits, const MetadataHints& hints,
                                                   const MemoryCapacities& capacities) {
  // The fractions here (0.9 of device memory, 0.25 of host memory) must equal the ones the limits
  // were built with, or the hints are ignored.
  VANTRO_TRY(apply_one_arena(limits.vram_limit, 0.9f, hints.arena_gpu_mb, "arena_gpu_mb", capacities.device));
  VANTRO_TRY(apply_one_arena(limits.host_ram_limit, 0.25f, hints.arena_cpu_mb, "arena_cpu_mb", capacities.host));
  return {};
}

std::expected<std::set<PlacementDevice>, EngineError> collect_device_hints(const MetadataHints& hints, bool forced) {
  std::set<PlacementDevice> devices;
  for (const auto& hint : hints.devices) {
    // Forced and preferred hints are collected in separate passes; the set collapses duplicates,
    // so two hints for cuda:0 count once.
    if (hint.forced != forced) continue;
    PlacementDevice device;
    std::string message;
    switch (parse_device(hint.value, device)) {
      case DeviceParse::Ok:
        devices.insert(device);
        continue;
      case DeviceParse::BadIndex:
        message = fmt::format("unsupported orvik.device value {}; expected cpu, gpu, gpu:<index>, cuda, or cuda:<index>",
                              hint.value);
        break;
      case DeviceParse::Unsupported:
        message = fmt::format("unsupported orvik.device value {}; this engine currently supports cpu and cuda placement",
                              hint.value);
        break;
    }
    // A bad forced hint fails the whole call; a bad preferred hint is warned about and skipped.
    if (forced) return std::unexpected(EngineError::message(std::move(message)));
    diag::warn(kTarget, "Ignoring unsupported preferred ONNX runtime device", {{"value", hint.value}, {"reason", message}});
  }
  return devices;
}

std::expected<void, EngineError> apply_placement_hints(ort::SessionConfig& config, const MetadataHints& hints,
                                                       bool explicit_session_options,
                                                       const runtime_config::RuntimeConfig& runtime) {
  VANTRO_TRY_ASSIGN(auto forced, collect_device_hints(hints, true));
  // For example, forced cpu and cuda:1 hints produce the set text {Cpu, Cuda(1)}.
  if (forced.size() > 1) {
    std::string set = "{";
    bool first = true;
    for (const auto& d : forced) {
      set += first ? "" : ", ";
      set += d.debug();
      first = false;
    }
    set += "}";
    return std::unexpected(EngineError::message(fmt::format(
        "ONNX model metadata forces nodes onto multiple devices ({}), but the decoder session currently supports one "
        "execution provider; use a homogeneous placement or remove force",
        set)));
  }
  VANTRO_TRY_ASSIGN(auto preferred, collect_device_hints(hints, false));
  std::optional<PlacementDevice> placement;
  const bool is_forced = !forced.empty();
  // A forced device wins; two or more distinct preferred devices give no placement at all.
  if (is_forced) placement = *forced.begin();
  else if (preferred.size() == 1) placement = *preferred.begin();
  if (!placement) return {};

  // Without explicit session options, the hint replaces the provider list with a single provider
  // and marks the choice as not automatic.
  if (!explicit_session_options) {
    ort::ProviderRequest request;
    if (placement->kind == PlacementDevice::Kind::Cpu) {
      request.name = "cpu";
    } else {
      request.name = "cuda";
      request.options["device_id"] = std::to_string(placement->index);
    }
    config.providers = ort::single_provider_session_config(request, runtime).providers;
    config.auto_selected = false;
    return {};
  }

  // With explicit options, cpu is met by any non-GPU provider, and cuda:N only by an NVIDIA GPU
  // provider whose device_id option is exactly the text N, so "01" does not match device 1.
  bool satisfied = false;
  for (const auto& p : config.providers) {
    if (placement->kind == PlacementDevice::Kind::Cpu) {
      satisfied = satisfied || !is_gpu(p);
    } else {
      satisfied = satisfied || (is_gpu(p) && is_nvidia_gpu(p) && device_id_option(p) == std::to_string(placement->index));
    }
  }
  // An unmet preferred hint is dropped silently; only an unmet forced hint fails.
  if (satisfied || !is_forced) return {};
  const std::string selected = config.providers.empty() ? std::string("no execution provider") : provider_name(config.providers.front());
  return std::unexpected(EngineError::message(fmt::format(
      "ONNX model metadata forces placement on {}, but programmatic session options select {}; force hints cannot be "
      "overridden",
      placement->display(), selected)));
}

bool is_nvidia_gpu(const ort::ProviderSpec& provider) {
  auto mentions = [](const std::optional<std::string>& s) {
    return s && strings::ascii_lower(*s).find("nvidia") != std::string::npos;
  };
  const auto* plugin = std::get_if<ort::provider_kind::Plugin>(&provider.kind);
  // Matches "nvidia" case-insensitively in the vendor or, for plugin providers, in the plugin's
  // device.
  return mentions(provider.descriptor.vendor) || (plugin && mentions(plugin->device));
}

std::expected<GpuDevice, EngineError> cuda_device_from_providers(const std::vector<ort::ProviderSpec>& chain) {
  for (const auto& p : chain) {
    if (!is_gpu(p)) continue;
    // The device_id option overrides the descriptor's id only when the whole option parses as an
    // integer; otherwise the descriptor's id, or 0, stands.
    std::int64_t id = p.descriptor.device_id.value_or(0);
    if (auto option = device_id_option(p)) {
      std::int64_t parsed = 0;
      auto [ptr, ec] = std::from_chars(option->data(), option->data() + option->size(), parsed);
      if (ec == std::errc() && ptr == option->data() + option->size()) id = parsed;
    }
    if (id < 0)
      return std::unexpected(EngineError::message(fmt::format("execution provider {} has negative device id {}", provider_name(p), id)));
    if (id > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(EngineError::numeric_range(EngineError::NumericRange::Overflow::Positive,
                                                        "out of range integral type conversion attempted"));
    const auto index = static_cast<std::uint32_t>(id);
    // The first GPU provider in the chain decides; a chain with no GPU provider yields monostate.
    if (is_nvidia_gpu(p)) return GpuDevice(NvidiaDevice{index});
    return GpuDevice(OtherGpuDevice{strings::ascii_lower(provider_name(p)), index});
  }
  return GpuDevice(std::monostate{});
}

std::expected<void, EngineError> check_weight_placement(const WeightPlacementPlan& plan, bool has_gpu_provider) {
  // Without a GPU provider, no weight plan is refused.
  if (!has_gpu_provider) return {};
  bool refused = false;
  switch (plan.strategy) {
    case MemoryStrategy::FullResident: break;
    case MemoryStrategy::Compatibility:
    // Compatibility and unknown plans are refused only when they need weight offload; dynamic
    // residency and MoE-aware plans are refused whenever a GPU provider is present.
    case MemoryStrategy::Unknown: refused = plan.weight_offload; break;
    case MemoryStrategy::DynamicWeightResidency:
    case MemoryStrategy::MoeRoutingAware: refused = true; break;
  }
  if (!refused) return {};
  return std::unexpected(EngineError::message(fmt::format(
      "model weights require {} bytes of device memory, but --vram-limit / serving.memory.limits.vram_limit allows {} "
      "bytes and this backend cannot automatically offload weights; select the native CUDA backend for automatic "
      "weight offload or raise the VRAM limit",
      plan.total_weight_bytes, plan.resolved_device_budget_bytes.value_or(0))));
}

bool has_top_level_control_flow(const onnx::ModelProto& model) {
  for (const auto& node : model.graph().node()) {
    // Only direct nodes of the main graph are checked, not nested subgraphs, and nodes outside the
    // default domain are skipped.
    if (!node.domain().empty() && node.domain() != "ai.onnx") continue;
    const auto& op = node.op_type();
    if (op == "If" || op == "Loop" || op == "Scan") return true;
  }
  return false;
}

namespace {

bool capture_on_nvidia(const ort::SessionConfig& config) {
  // Only capture that was enabled in the config, with an NVIDIA GPU provider in the list, leads to
  // the control-flow check.
  if (!config.graph_capture) return false;
  for (const auto& p : config.providers)
    if (is_gpu(p) && is_nvidia_gpu(p)) return true;
  return false;
}

void warn_control_flow(const std::filesystem::path& model_path) {
  diag::warn(kTarget, fmt::format("ORT CUDA graph capture was explicitly enabled for model '{}', but it contains "
                                  "control-flow nodes (If/Loop/Scan); capture may fail or run substantially slower",
                                  model_path.string()));
}

}  // namespace

void warn_graph_capture_control_flow(const ort::SessionConfig& config, const std::filesystem::path& model_path) {
  if (!capture_on_nvidia(config)) return;
  // The model is read only after the cheaper config check passes; a failed or guarded read skips
  // the warning instead of failing.
  auto model = base::guard([](const base::Failure&) { return std::unexpected(EngineError::out_of_memory()); },
                           [&]() { return read_model_proto(model_path); });
  if (model && has_top_level_control_flow(*model)) warn_control_flow(model_path);
}

void warn_graph_capture_control_flow(const ort::SessionConfig& config, const std::filesystem::path& model_path,
                                     const onnx::ModelProto& model) {
  // For a model that has already been parsed, this skips the read.
  if (capture_on_nvidia(config) && has_top_level_control_flow(model)) warn_control_flow(model_path);
}

bool managed_weight_streaming_value(std::optional<std::string_view> value) {
  if (!value) return false;
  auto folded = strings::ascii_lower(strings::trim_unicode(*value));
  // For example, " On " folds to "on" and turns streaming on, while "0", an empty string or any
  // other word turns it off.
  return folded == "1" || folded == "on" || folded == "yes" || folded == "true";
}

bool managed_weight_streaming_forced() {
  // An unset variable means off.
  const char* raw = std::getenv("VANTRO_MANAGED_WEIGHT_STREAMING");
  if (!raw) return false;
  std::string_view value(raw);
  if (strings::lossy_utf8(value) != value) return false;  // not valid Unicode
  return managed_weight_streaming_value(value);
}

}  // namespace vantro::engine::placement
