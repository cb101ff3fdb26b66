// The tensor inputs and outputs of a model's main graph.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantro/ort/error.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort {

struct GraphIoInfo {
  std::string name;
  std::vector<std::int64_t> shape;  // -1 for symbolic, unset or negative extents; empty without a shape
  TensorElementType element_type = TensorElementType::Float32;
};

struct GraphIo {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<GraphIoInfo> inputs;
  std::vector<GraphIoInfo> outputs;
};

struct GraphIoFilter {
  std::set<std::string> inputs;
  std::set<std::string> outputs;
};

// Inputs that are initializers are left out. An untyped output named in `kv_pairing` takes the
// shape and type of its paired input.
Result<GraphIo> read_graph_io_filtered(const std::filesystem::path& path, const std::optional<GraphIoFilter>& filter,
                                       const std::optional<std::map<std::string, std::string>>& kv_pairing);
Result<GraphIo> read_graph_io(const std::filesystem::path& path);
// The KV ports only; inputs and outputs pair by position.
Result<GraphIo> read_kv_graph_io(const std::filesystem::path& path, const std::vector<std::string>& kv_inputs,
                                 const std::vector<std::string>& kv_outputs);

}  // namespace vantro::ort
