// Key/value cache name patterns ("past_key_values.%d.key") and the discovery of the decoder
// graph's actual key/value and fixed-state ports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/genai_config/import.hpp"

namespace vantro::genai_config {

// Layer counts above this are refused before any name is formed.
inline constexpr std::uint64_t kMaxHiddenLayers = 65536;

struct IndexedTensorPattern {
  std::string prefix;
  std::string suffix;
};

ImportResult<IndexedTensorPattern> parse_indexed_tensor_pattern(std::string_view pattern);
ImportResult<std::map<std::uint64_t, const GraphPort*>> match_indexed_tensors(const std::vector<GraphPort>& ports,
                                                                              std::string_view pattern);
ImportResult<std::string> shared_state_prefix(std::string_view key_pattern, std::string_view value_pattern);

// Names for `layers` layers: one per layer from `combined`, else key then value per layer (the
// defaults standing in for absent patterns). None for no or zero layers. Layer counts above
// kMaxHiddenLayers and patterns that give two layers the same name are refused.
ImportResult<std::optional<std::vector<std::string>>> expand_indexed_tensor_names(
    const std::optional<std::string>& combined, const std::optional<std::string>& key,
    const std::optional<std::string>& value, std::string_view default_key, std::string_view default_value,
    std::optional<std::uint64_t> layers);

struct FixedStatePair {
  std::string input;
  std::string output;
};

struct KvStatePorts {
  std::vector<std::string> kv_inputs;
  std::vector<std::string> kv_outputs;
  std::vector<FixedStatePair> state_pairs;
  std::string kv_dtype;
};

ImportResult<std::string> require_kv_name_pattern(const std::optional<std::string>& pattern, std::string_view key_path);

ImportResult<KvStatePorts> discover_kv_state_ports(const GraphInterface& graph, std::string_view past_key,
                                                   std::string_view past_value, std::string_view present_key,
                                                   std::string_view present_value);

}  // namespace vantro::genai_config
