// Execution-provider records, the option table, and plugin provider specs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::ort {

using runtime_config::OptionPairs;
using runtime_config::PluginRequest;
using runtime_config::ProviderItem;
using runtime_config::ProviderRequest;

// Unspecified is the default class of a ProviderDescriptor.
enum class HardwareClass : std::uint8_t { Cpu = 0, Gpu = 1, Npu = 2, Unspecified = 3 };

// The defaulted equality compares every field, the capability set included.
struct ProviderDescriptor {
  std::string name;
  std::optional<std::string> vendor;
  std::optional<std::uint32_t> device_id;
  // A set, so duplicate capabilities collapse and iteration order is sorted.
  std::set<std::string> capabilities;
  HardwareClass hardware_class = HardwareClass::Unspecified;

  // Copies its arguments; the capability list becomes a set.
  static ProviderDescriptor make(std::string name, HardwareClass hardware_class, std::optional<std::uint32_t> device_id,
                                 std::optional<std::string> vendor, const std::vector<std::string>& capabilities);
  // Exact, case-sensitive lookup in the capability set.
  bool has(const std::string& capability) const { return capabilities.contains(capability); }
  bool operator==(const ProviderDescriptor&) const = default;
};

bool is_nvidia_vendor(const std::optional<std::string>& vendor);

namespace provider_kind {
// Alternatives of ProviderKind. Cpu and Cuda carry no data, so any two values of the same one
// compare equal.
struct Cpu {
  bool operator==(const Cpu&) const = default;
};
struct Cuda {
  bool operator==(const Cuda&) const = default;
};
// A plugin library with its registration name, options and optional device.
struct Plugin {
  std::string library;
  std::string registration;
  OptionPairs options;
  std::optional<std::string> device;
  bool operator==(const Plugin&) const = default;
};
struct Named {
  std::string append_name;
  std::string runtime_name;
  bool operator==(const Named&) const = default;
};
// Keeps the text that was asked for but not matched.
struct Unrecognized {
  std::string requested;
  bool operator==(const Unrecognized&) const = default;
};
// Carries the message explaining why the request could not be used.
struct Invalid {
  std::string message;
  bool operator==(const Invalid&) const = default;
};
}  // namespace provider_kind

using ProviderKind = std::variant<provider_kind::Cpu, provider_kind::Cuda, provider_kind::Plugin, provider_kind::Named,
                                  provider_kind::Unrecognized, provider_kind::Invalid>;

// The requested text, its options, a hardware descriptor and a resolved kind. Equality compares
// all six fields.
struct ProviderSpec {
  std::string requested;
  std::map<std::string, std::string> options;
  ProviderDescriptor descriptor;
  ProviderKind kind;
  bool graph_capture_switch = false;
  bool is_webgpu = false;

  // Decided by the descriptor's hardware class, not by kind, so any kind whose descriptor says Cpu
  // counts.
  bool is_cpu() const { return descriptor.hardware_class == HardwareClass::Cpu; }
  // True for the two kinds that did not resolve to a usable provider.
  bool is_unrecognized_or_invalid() const {
    return std::holds_alternative<provider_kind::Unrecognized>(kind) ||
           std::holds_alternative<provider_kind::Invalid>(kind);
  }
  bool operator==(const ProviderSpec&) const = default;
};

// The option table: a lower-cased name and its options to a ProviderSpec.
ProviderSpec resolve_provider_spec(const ProviderRequest& request, const runtime_config::RuntimeConfig& config);
ProviderSpec cpu_provider_spec();
void add_option_if_absent(OptionPairs& pairs, const std::string& key, const std::optional<std::string>& value);

// Routing of one VANTRO_EP item (plugin entries, the environment-configured plugin, the table).
ProviderSpec resolve_provider_item(const ProviderItem& item, const runtime_config::RuntimeConfig& config);

ProviderSpec plugin_provider_spec(const PluginRequest& request);
ProviderSpec build_plugin_provider_spec(const std::string& requested, const std::string& library,
                                        const std::string& registration, OptionPairs options,
                                        const std::optional<std::string>& device);
std::string default_plugin_registration(const std::string& library);

// The list of accepted provider names shown to users.
inline constexpr const char* kKnownProviderValues =
    "cpu, cuda, webgpu (aliases: web-gpu, web_gpu), coreml (aliases: core-ml, core_ml), metal, qnn (aliases: "
    "qnn-htp, qnn_htp), plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>";

}  // namespace vantro::ort
