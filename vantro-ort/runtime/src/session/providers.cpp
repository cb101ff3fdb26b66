/*
 * Turns provider requests from the runtime configuration into ProviderSpec values. A fixed table
 * maps cpu, cuda, webgpu, coreml, metal, qnn and their aliases to descriptors and provider kinds,
 * and any other name becomes an Unrecognized spec. resolve_provider_item picks the route for each
 * item: inline plugin entries, the bare "plugin" name backed by the environment-configured
 * library, or the table. A missing library path produces an Invalid spec rather than an error, so
 * the problem only surfaces when the providers are appended. QNN requests also gain backend and
 * tuning options from the configuration, unless the request already sets them.
 */
#include "session/provider_chain.hpp"

#include <filesystem>

#include "vantro/base/strings.hpp"

namespace vantro::ort {
namespace fs = std::filesystem;
namespace rc = runtime_config;
namespace pk = provider_kind;

namespace {

// Accepts an optional sign followed by decimal digits only, with no whitespace. Accumulation is in
// 64 bits and stops once the value passes 2147483648, so the loop cannot overflow. "-2147483648"
// passes, "2147483648" fails the final range check, and "" or "-" give nullopt.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The map's key order is kept in the resulting pairs.
OptionPairs as_pairs(const std::map<std::string, std::string>& options) {
  return OptionPairs(options.begin(), options.end());
}

// Keys are compared ASCII case-insensitively, so a request key "Backend_Path" blocks the default
// backend_path.
bool has_key_ci(const OptionPairs& pairs, std::string_view key) {
  const auto lowered = strings::ascii_lower(key);
  for (const auto& [k, v] : pairs) {
    if (strings::ascii_lower(k) == lowered) return true;
  }
  return false;
}

// Upper-cases the text without trimming, so " GPU" maps to Unspecified here, whereas plugin.cpp's
// device_class accepts it.
HardwareClass class_of_device_text(const std::optional<std::string>& device) {
  if (!device) return HardwareClass::Unspecified;
  std::string upper(*device);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CPU") return HardwareClass::Cpu;
  if (upper == "GPU") return HardwareClass::Gpu;
  if (upper == "NPU") return HardwareClass::Npu;
  return HardwareClass::Unspecified;
}

// A backend is chosen only when the request sets neither backend_path nor backend_type. The
// configured backend_type wins over any path. Otherwise the order is an explicit backend path,
// then libQnnHtp.so beside qnn_ep_library when that has a directory, then bare "libQnnHtp.so".
// Example: "/opt/q/libonnxruntime_providers_qnn.so" gives "/opt/q/libQnnHtp.so".
OptionPairs qnn_options(const ProviderRequest& request, const rc::RuntimeConfig& config) {
  auto pairs = as_pairs(request.options);
  if (!has_key_ci(pairs, "backend_path") && !has_key_ci(pairs, "backend_type")) {
    if (config.qnn_backend_type) {
      pairs.emplace_back("backend_type", *config.qnn_backend_type);
    } else {
      std::string path = "libQnnHtp.so";
      if (config.qnn_backend_path) {
        path = *config.qnn_backend_path;
      } else if (config.qnn_ep_library && fs::path(*config.qnn_ep_library).has_parent_path()) {
        path = (fs::path(*config.qnn_ep_library).parent_path() / "libQnnHtp.so").string();
      }
      pairs.emplace_back("backend_path", strings::lossy_utf8(path));
    }
  }
  // Each tuning value is added only when the config has it and the request does not already set
  // the key.
  add_option_if_absent(pairs, "htp_performance_mode", config.qnn_performance_mode);
  add_option_if_absent(pairs, "vtcm_mb", config.qnn_vtcm_mb);
  add_option_if_absent(pairs, "htp_arch", config.qnn_htp_arch);
  add_option_if_absent(pairs, "soc_model", config.qnn_soc_model);
  add_option_if_absent(pairs, "device_id", config.qnn_device_id);
  return pairs;
}

}  // namespace

// Capabilities are collected into a set, so duplicates collapse and descriptor.has can test
// membership.
ProviderDescriptor ProviderDescriptor::make(std::string name, HardwareClass hardware_class,
                                            std::optional<std::uint32_t> device_id, std::optional<std::string> vendor,
                                            const std::vector<std::string>& capabilities) {
  return {std::move(name), std::move(vendor), device_id, std::set<std::string>(capabilities.begin(), capabilities.end()),
          hardware_class};
}

// Matches any vendor string containing "nvidia" in any case, for example "NVIDIA Corporation".
bool is_nvidia_vendor(const std::optional<std::string>& vendor) {
  return vendor && strings::ascii_lower(*vendor).find("nvidia") != std::string::npos;
}

void add_option_if_absent(OptionPairs& pairs, const std::string& key, const std::optional<std::string>& value) {
  if (value && !has_key_ci(pairs, key)) pairs.emplace_back(key, *value);
}

// The names are compared with exact case, so callers must pass them lower-cased. An empty name is
// treated as cpu. Each spec starts from the request's options with the Cpu kind and both switches
// off, and each branch overrides what it needs.
ProviderSpec resolve_provider_spec(const ProviderRequest& request, const rc::RuntimeConfig& config) {
  const auto& name = request.name;
  ProviderSpec spec{name, request.options, {}, pk::Cpu{}, false, false};
  if (name == "cpu" || name.empty()) {
    spec.descriptor = ProviderDescriptor::make("cpu", HardwareClass::Cpu, std::nullopt, std::nullopt,
                                               {"fixed_capacity_present_binding", "concurrent_run"});
  } else if (name == "cuda") {
    std::uint32_t device = 0;
    std::optional<std::int32_t> from_option;
    // A device_id option that fails to parse falls back to the configured CUDA device.
    if (auto it = request.options.find("device_id"); it != request.options.end()) from_option = parse_i32(it->second);
    device = from_option ? static_cast<std::uint32_t>(*from_option) : rc::configured_cuda_device(config);
    spec.descriptor = ProviderDescriptor::make(
        "cuda", HardwareClass::Gpu, device, std::string("NVIDIA"),
        {"fixed_capacity_present_binding", "graph_capture", "device_kv", "device_sampling", "concurrent_run"});
    spec.kind = pk::Cuda{};
    spec.graph_capture_switch = config.cuda_graph;
  } else if (name == "webgpu" || name == "web-gpu" || name == "web_gpu") {
    spec.descriptor = ProviderDescriptor::make("webgpu", HardwareClass::Gpu, std::nullopt, std::nullopt,
                                               {"fixed_capacity_present_binding", "graph_capture", "device_kv"});
    spec.kind = pk::Named{"WebGPU", "WebGpuExecutionProvider"};
    spec.graph_capture_switch = config.webgpu_graph_capture;
    spec.is_webgpu = true;
  } else if (name == "coreml" || name == "core-ml" || name == "core_ml") {
    spec.descriptor = ProviderDescriptor::make("coreml", HardwareClass::Npu, std::nullopt, std::nullopt, {});
    spec.kind = pk::Named{"CoreML", "CoreMLExecutionProvider"};
  } else if (name == "metal") {
    spec.descriptor = ProviderDescriptor::make("metal", HardwareClass::Gpu, std::nullopt, std::nullopt,
                                               {"fixed_capacity_present_binding"});
    // When no Metal library is configured the path is empty, and append_plugin_provider rejects it
    // as not found.
    spec.kind = pk::Plugin{config.metal_ep_library.value_or(""), "onnxruntime_mlx_ep", as_pairs(request.options),
                           std::nullopt};
  } else if (name == "qnn" || name == "qnn-htp" || name == "qnn_htp") {
    spec.descriptor =
        ProviderDescriptor::make("qnn", HardwareClass::Npu, std::nullopt, std::string("Qualcomm"), {});
    // Defaults to the stock QNN provider library and the NPU device class when the config leaves
    // them unset.
    spec.kind = pk::Plugin{config.qnn_ep_library.value_or("libonnxruntime_providers_qnn.so"), "onnxruntime_qnn_ep",
                           qnn_options(request, config), config.qnn_device.value_or("NPU")};
  } else {
    spec.descriptor = ProviderDescriptor::make(name, HardwareClass::Unspecified, std::nullopt, std::nullopt, {});
    spec.kind = pk::Unrecognized{name};
  }
  return spec;
}

// Built from a default RuntimeConfig, so the CPU spec never depends on user settings.
ProviderSpec cpu_provider_spec() { return resolve_provider_spec({"cpu", {}}, rc::RuntimeConfig{}); }

// Uses the file stem, so "/x/libfoo.so" gives "libfoo"; an empty stem falls back to
// "vantro_ep_plugin".
std::string default_plugin_registration(const std::string& library) {
  const auto stem = strings::lossy_utf8(fs::path(library).stem().string());
  return stem.empty() ? std::string("vantro_ep_plugin") : stem;
}

ProviderSpec build_plugin_provider_spec(const std::string& requested, const std::string& library,
                                        const std::string& registration, OptionPairs options,
                                        const std::optional<std::string>& device) {
  ProviderSpec spec;
  spec.requested = requested;
  // The hardware class comes from the device text, while spec.options stays empty; the plugin's
  // options travel inside the kind.
  spec.descriptor = ProviderDescriptor::make("plugin", class_of_device_text(device), std::nullopt, std::nullopt, {});
  spec.kind = pk::Plugin{library, registration, std::move(options), device};
  return spec;
}

// An empty library yields an Invalid spec rather than an error, so it fails only when appended.
ProviderSpec plugin_provider_spec(const PluginRequest& request) {
  if (request.library.empty()) {
    ProviderSpec spec;
    spec.requested = "plugin";
    spec.descriptor = ProviderDescriptor::make("plugin", HardwareClass::Unspecified, std::nullopt, std::nullopt, {});
    spec.kind = pk::Invalid{"Invalid VANTRO_EP inline plugin entry: plugin:<library> requires a non-empty library path"};
    return spec;
  }
  // An explicit registration name takes precedence over the one derived from the library stem.
  const auto registration = request.registration_name.value_or(default_plugin_registration(request.library));
  return build_plugin_provider_spec("plugin", request.library, registration, request.options, request.device);
}

ProviderSpec resolve_provider_item(const ProviderItem& item, const rc::RuntimeConfig& config) {
  // Inline plugin entries are handled first; a named request of "plugin" uses the
  // environment-configured library, and all other names go to the table.
  if (const auto* plugin = std::get_if<PluginRequest>(&item)) return plugin_provider_spec(*plugin);
  const auto& named = std::get<ProviderRequest>(item);
  if (named.name == "plugin") {
    // Only absence is checked here; an empty configured path passes and is rejected later by
    // append_plugin_provider.
    if (!config.ep_library) {
      ProviderSpec spec;
      spec.requested = named.name;
      spec.options = named.options;
      spec.descriptor = ProviderDescriptor::make("plugin", HardwareClass::Unspecified, std::nullopt, std::nullopt, {});
      spec.kind =
          pk::Invalid{"Invalid VANTRO_EP=plugin request: VANTRO_EP_LIBRARY must name a non-empty plugin library path"};
      return spec;
    }
    const auto registration = config.ep_name.value_or(default_plugin_registration(*config.ep_library));
    auto spec = build_plugin_provider_spec(named.name, *config.ep_library, registration, config.ep_options,
                                           config.ep_device);
    // Only the spec's options field receives the request options. The options actually appended
    // are config.ep_options, held in the kind.
    spec.options = named.options;
    return spec;
  }
  return resolve_provider_spec(named, config);
}

}  // namespace vantro::ort
