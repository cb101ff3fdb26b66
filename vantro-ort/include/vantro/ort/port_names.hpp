// Names of the past/present KV ports of a model.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantro::ort {

// One past/present KV port pair of a draft head.
struct HeadKvPair {
  std::string input_name;
  std::string output_name;
};

// The lower-cased rest of a KV port name after its past/present prefix, or none.
std::optional<std::string> normalize_kv_port_name(std::string_view name);
// The pairs whose present output is a key port.
std::size_t count_key_inputs(std::span<const HeadKvPair> pairs);

}  // namespace vantro::ort
