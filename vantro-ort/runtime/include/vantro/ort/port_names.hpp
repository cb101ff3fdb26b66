// Names of the past/present KV ports of a model, and the port-name and vendor predicates.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantro::ort {

struct ProviderDescriptor;

// One past/present KV port pair of a draft head.
struct HeadKvPair {
  std::string input_name;
  std::string output_name;
};

// The lower-cased rest of a KV port name after its first matching prefix ("past_key_values.",
// "present_key_values.", "past.", "present."), or none. Past and present ports pair when these
// are equal.
std::optional<std::string> kv_port_suffix(std::string_view name);
// The pairs whose present output is a key port.
std::size_t count_key_inputs(std::span<const HeadKvPair> pairs);
// Lower-cased, contains "past" and "key" or "value".
bool is_past_kv_input_name(std::string_view name);
// The lower-cased name equals `expected` or ends with "." followed by it.
bool port_name_matches(std::string_view name, std::string_view expected);
// The provider names a vendor containing "nvidia" (any case).
bool is_nvidia_vendor(const ProviderDescriptor& provider);

}  // namespace vantro::ort
