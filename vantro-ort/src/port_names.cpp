/*
 * Recognises KV-cache port names by a leading, case-insensitive prefix and counts key outputs. For
 * example, "PRESENT.1.KEY" lowers to "1.key", which ends in "key" and counts.
 */
#include "vantro/ort/port_names.hpp"

#include "vantro/base/strings.hpp"

namespace vantro::ort {

std::optional<std::string> normalize_kv_port_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto lowered = strings::ascii_lower(name);
  // Only a leading prefix matches, so "cache.present.3.key" is not taken as a KV port.
  for (std::string_view prefix : {"past_key_values.", "present_key_values.", "past.", "present."}) {
    if (lowered.starts_with(prefix)) return lowered.substr(prefix.size());
  }
  return std::nullopt;
}

std::size_t count_key_inputs(std::span<const HeadKvPair> pairs) {
  std::size_t count = 0;
  for (const auto& pair : pairs) {
    const auto rest = normalize_kv_port_name(pair.output_name);
    if (rest && rest->size() >= 3 && rest->ends_with("key")) ++count;
  }
  return count;
}

}  // namespace vantro::ort
