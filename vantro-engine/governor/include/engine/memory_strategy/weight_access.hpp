// In what order a model touches its weights: the lazy-weight boundaries of its ONNX graph (weight
// initializers read only by supported weight-consuming operators) and the weight bytes behind every
// node that reads one, in topological order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/ir/graph.hpp"

namespace vantro::engine::memory_strategy {

enum class WeightAccessPattern : std::uint8_t { SequentialDense, MoeRouted, Iterative, Unknown };
std::string_view pattern_name(WeightAccessPattern pattern);

struct LayerWeightBytes {
  std::uint64_t layer_index = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const LayerWeightBytes&, const LayerWeightBytes&) = default;
};

struct WeightAccess {
  std::vector<LayerWeightBytes> per_layer_weight_bytes;
  std::string reason;
  WeightAccessPattern pattern = WeightAccessPattern::Unknown;
};

enum class BoundaryKind : std::uint8_t { Dense, DenseQuantized, RoutedMoe };

struct LazyWeightBoundary {
  orvik::ir::ValueId initializer;
  orvik::ir::NodeId node;  // the first consumer
  BoundaryKind kind;
};

// Nothing for an operator that is not supported.
std::optional<BoundaryKind> lazy_weight_boundary_kind(std::string_view domain, std::string_view op_type);
// Boundaries in ascending initializer id order.
std::vector<LazyWeightBoundary> find_lazy_weight_boundaries(const orvik::ir::Graph& graph);

// Never fails: a failure is the Unknown pattern with its reason.
WeightAccess analyze_loaded_graph(const orvik::ir::Graph& graph);
WeightAccess analyze_graph_weight_access(const std::filesystem::path& model);
// Components by name (visited in ascending name order) to model paths.
WeightAccess infer_pipeline_weight_access(const std::map<std::string, std::filesystem::path>& components,
                                          bool iterative);

}  // namespace vantro::engine::memory_strategy
