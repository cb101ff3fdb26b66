// Execution-provider records: what a session configuration names and how each is appended.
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

// The values are fixed at 0 to 3. `Unspecified` is what a `ProviderDescriptor` holds until its
// builder sets a class.
enum class HardwareClass : std::uint8_t { Cpu = 0, Gpu = 1, Npu = 2, Unspecified = 3 };

// The defaulted equality compares every field, including the capability set and the optional
// vendor and device id.
struct ProviderDescriptor {
  std::string name;
  std::optional<std::string> vendor;
  std::optional<std::uint32_t> device_id;
  // Held as a set, so repeated capabilities collapse to one entry and iteration is in sorted
  // order. `has` is an exact-match lookup.
  std::set<std::string> capabilities;
  HardwareClass hardware_class = HardwareClass::Unspecified;

  // Copies its arguments; the capability list becomes a set.
  static ProviderDescriptor make(std::string name, HardwareClass hardware_class, std::optional<std::uint32_t> device_id,
                                 std::optional<std::string> vendor, const std::vector<std::string>& capabilities);
  bool has(const std::string& capability) const { return capabilities.contains(capability); }
  bool operator==(const ProviderDescriptor&) const = default;
};

namespace provider_kind {
// `Cpu` and `Cuda` carry no data. Their defaulted equality lets the whole `ProviderKind` variant,
// and so `ProviderSpec`, compare with `==`.
struct Cpu {
  bool operator==(const Cpu&) const = default;
};
struct Cuda {
  bool operator==(const Cuda&) const = default;
};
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
// `Unrecognized` keeps the name as requested, so it can still be reported.
struct Unrecognized {
  std::string requested;
  bool operator==(const Unrecognized&) const = default;
};
// `Invalid` keeps only the text describing why the request could not be used.
struct Invalid {
  std::string message;
  bool operator==(const Invalid&) const = default;
};
}  // namespace provider_kind

using ProviderKind = std::variant<provider_kind::Cpu, provider_kind::Cuda, provider_kind::Plugin, provider_kind::Named,
                                  provider_kind::Unrecognized, provider_kind::Invalid>;

// The defaulted equality covers every field, including the options map and the active `kind`
// alternative.
struct ProviderSpec {
  std::string requested;
  std::map<std::string, std::string> options;
  ProviderDescriptor descriptor;
  ProviderKind kind;
  bool graph_capture_switch = false;
  bool is_webgpu = false;

  // This reads the descriptor's hardware class, not `kind`. A spec counts as CPU only when its
  // descriptor says `Cpu`.
  bool is_cpu() const { return descriptor.hardware_class == HardwareClass::Cpu; }
  // True exactly for the two alternatives that carry only text and no provider to append.
  bool is_unrecognized_or_invalid() const {
    return std::holds_alternative<provider_kind::Unrecognized>(kind) ||
           std::holds_alternative<provider_kind::Invalid>(kind);
  }
  bool operator==(const ProviderSpec&) const = default;
};

}  // namespace vantro::ort
