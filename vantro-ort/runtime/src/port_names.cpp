/*
 * Provides case-insensitive helpers that recognise key/value cache port names of a model by
 * prefix, substring or dotted suffix, and classify a provider by its vendor.
 */
#include "vantro/ort/port_names.hpp"

#include "session/provider_chain.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/ort/providers.hpp"

namespace vantro::ort {

std::optional<std::string> kv_port_suffix(std::string_view name) {
  const auto lowered = strings::ascii_lower(name);
  for (std::string_view prefix : {"past_key_values.", "present_key_values.", "past.", "present."}) {
    // The returned rest is lowercase. For example, "Past_Key_Values.0.Key" yields "0.key".
    if (lowered.starts_with(prefix)) return lowered.substr(prefix.size());
  }
  return std::nullopt;
}

std::size_t count_key_inputs(std::span<const HeadKvPair> pairs) {
  std::size_t count = 0;
  for (const auto& pair : pairs) {
    const auto rest = kv_port_suffix(pair.output_name);
    // "present.3.key" counts here, while "present.3.value" and an unprefixed "x.key" do not.
    if (rest && rest->ends_with("key")) ++count;
  }
  return count;
}

bool is_past_kv_input_name(std::string_view name) {
  const auto lowered = strings::ascii_lower(name);
  return lowered.find("past") != std::string::npos &&
         (lowered.find("key") != std::string::npos || lowered.find("value") != std::string::npos);
}

bool port_name_matches(std::string_view name, std::string_view expected) {
  const auto lowered = strings::ascii_lower(name);
  if (lowered == expected) return true;
  // The name matches exactly or as its last dotted segment. With expected "key", "present.0.key"
  // matches but "monkey" does not. expected is compared against the lowered name, so it must be
  // lowercase.
  return lowered.size() > expected.size() && lowered.ends_with(expected) &&
         lowered[lowered.size() - expected.size() - 1] == '.';
}

bool is_nvidia_vendor(const ProviderDescriptor& provider) { return is_nvidia_vendor(provider.vendor); }

}  // namespace vantro::ort
