/*
 * Classifies how a model's ONNX graph reads its weights so the strategy planner can decide whether
 * paging is possible. Initializers consumed only by recognized matrix-multiply or
 * mixture-of-experts ops become lazy-weight boundaries. analyze_loaded_graph sums their byte sizes
 * per consuming node in topological order and reports MoeRouted, SequentialDense or Unknown with a
 * reason. analyze_graph_weight_access loads a model file and turns load failures into Unknown, and
 * infer_pipeline_weight_access merges the results of several component models.
 */
#include "engine/memory_strategy/weight_access.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::memory_strategy {
namespace {

using orvik::ir::Graph;
using orvik::ir::NodeId;
using orvik::ir::ValueId;

// Every Unknown result keeps the entries gathered so far for reporting.
WeightAccess unknown(std::string reason, std::vector<LayerWeightBytes> entries = {}) {
  return {std::move(entries), std::move(reason), WeightAccessPattern::Unknown};
}

bool routed(BoundaryKind kind) { return kind == BoundaryKind::RoutedMoe; }

}  // namespace

std::string_view pattern_name(WeightAccessPattern pattern) {
  switch (pattern) {
    case WeightAccessPattern::SequentialDense: return "SequentialDense";
    case WeightAccessPattern::MoeRouted: return "MoeRouted";
    case WeightAccessPattern::Iterative: return "Iterative";
    case WeightAccessPattern::Unknown: break;
  }
  return "Unknown";
}

// Only these domain and op pairs are recognized, and an empty domain is the default ONNX domain.
// Anything else returns nullopt, which disqualifies the initializer.
std::optional<BoundaryKind> lazy_weight_boundary_kind(std::string_view domain, std::string_view op_type) {
  if (domain.empty() && op_type == "MatMul") return BoundaryKind::Dense;
  if (domain == "com.microsoft" && op_type == "MatMulNBits") return BoundaryKind::DenseQuantized;
  if (domain == "com.microsoft" && op_type == "QMoE") return BoundaryKind::RoutedMoe;
  if (domain == "pkg.mavo" && op_type == "BlockQuantizedMoE") return BoundaryKind::RoutedMoe;
  return std::nullopt;
}

std::vector<LazyWeightBoundary> find_lazy_weight_boundaries(const Graph& graph) {
  // Initializer ids are sorted so the boundary list does not depend on the container's iteration
  // order.
  std::vector<ValueId> weights;
  for (const auto& [id, payload] : graph.initializers) weights.push_back(id);
  std::sort(weights.begin(), weights.end());
  std::vector<LazyWeightBoundary> out;
  for (const auto id : weights) {
    const auto* value = graph.value_opt(id);
    // Skips values computed by a node, values fed in as graph inputs, and unused initializers.
    if (!value || value->producer || value->is_graph_input) continue;
    const auto consumers = graph.consumers(id);
    if (consumers.empty()) continue;
    std::optional<BoundaryKind> first;
    bool supported = true;
    for (const auto node_id : consumers) {
      const auto* node = graph.node_opt(node_id);
      const auto kind = node ? lazy_weight_boundary_kind(node->domain, node->op_type) : std::nullopt;
      if (!kind) {
        supported = false;
        break;
      }
      if (!first) first = kind;
    }
    // Every consumer must be a recognized op. The boundary records only the first consumer and its
    // kind, so later consumers of a shared weight are not listed.
    if (supported) out.push_back({id, consumers.front(), *first});
  }
  return out;
}

WeightAccess analyze_loaded_graph(const Graph& graph) {
  auto order = graph.topological_order();
  // With no topological order, or with any Loop, Scan or If node, access order cannot be known
  // statically, so the graph is Unknown with no entries.
  if (!order) return unknown(fmt::format("graph topology is unsupported: {}", order.error().message()));
  for (const auto id : *order) {
    const auto& op = graph.node(id).op_type;
    if (op == "Loop" || op == "Scan" || op == "If")
      return unknown("control-flow graph requires runtime-dependent access analysis");
  }
  const auto boundaries = find_lazy_weight_boundaries(graph);
  std::vector<LayerWeightBytes> entries;
  bool any_routed = false, any_dense = false;
  // Nodes are walked in topological order, and every boundary recorded at the current node adds
  // its byte size. This yields one entry per weight-consuming node, indexed 0, 1, 2 in execution
  // order. The whole boundary list is rescanned for each node.
  for (const auto id : *order) {
    std::uint64_t bytes = 0;
    std::optional<BoundaryKind> kind;
    for (const auto& b : boundaries) {
      if (b.node != id) continue;
      const auto* payload = graph.initializer(b.initializer);
      std::optional<std::uint64_t> size;
      // External data counts by its declared length and inline data by checked storage size; an
      // unset size means the size computation overflowed.
      if (payload) size = payload->external() ? std::optional(payload->external()->length)
                                              : orvik::ir::checked_storage_bytes(*payload);
      if (!size) return unknown(fmt::format("initializer geometry overflows at node {}", id.index), std::move(entries));
      // Overflow is checked before adding, and on overflow the result is Unknown with the entries
      // gathered so far.
      if (*size > std::numeric_limits<std::uint64_t>::max() - bytes)
        return unknown(fmt::format("layer weight bytes overflow at node {}", id.index), std::move(entries));
      bytes += *size;
      if (!kind) kind = b.kind;
    }
    if (!kind) continue;
    entries.push_back({entries.size(), bytes});
    (routed(*kind) ? any_routed : any_dense) = true;
  }
  // One routed node makes the whole graph MoeRouted; each node's kind comes from its first
  // matching boundary.
  if (any_routed)
    return {std::move(entries), "at least one lazy-weight boundary uses routed MoE expert access",
            WeightAccessPattern::MoeRouted};
  if (any_dense)
    return {std::move(entries), "dense lazy-weight boundaries execute in deterministic topological order",
            WeightAccessPattern::SequentialDense};
  return {std::move(entries), "no supported lazy-weight boundary was found", WeightAccessPattern::Unknown};
}

WeightAccess analyze_graph_weight_access(const std::filesystem::path& model) {
  // Failures raised while loading become Unknown, and out-of-memory gets a fixed message in place
  // of the failure text.
  return base::guard(
      [](const base::Failure& f) {
        return unknown(fmt::format("ONNX graph analysis was unavailable: {}",
                                   f.kind == base::Failure::Kind::OutOfMemory ? std::string_view("out of memory") : f.what));
      },
      [&] {
        auto loaded = orvik::loader::read_and_load_model(model);
        if (!loaded) return unknown(fmt::format("ONNX graph analysis was unavailable: {}", loaded.error().message()));
        return analyze_loaded_graph(loaded->graph);
      });
}

// Each component is analyzed and its entries appended in map key order, so layer_index restarts at
// 0 for every component. The iterative flag wins whatever the analysis found, and an empty map is
// Unknown. Routed then outranks unknown, and SequentialDense needs at least one dense component
// and no Unknown one.
WeightAccess infer_pipeline_weight_access(const std::map<std::string, std::filesystem::path>& components,
                                          bool iterative) {
  WeightAccess out;
  bool any_routed = false, any_unknown = false, any_dense = false;
  for (const auto& [name, path] : components) {
    auto one = analyze_graph_weight_access(path);
    out.per_layer_weight_bytes.insert(out.per_layer_weight_bytes.end(), one.per_layer_weight_bytes.begin(),
                                      one.per_layer_weight_bytes.end());
    switch (one.pattern) {
      case WeightAccessPattern::SequentialDense: any_dense = true; break;
      case WeightAccessPattern::MoeRouted: any_routed = true; break;
      case WeightAccessPattern::Unknown: any_unknown = true; break;
      case WeightAccessPattern::Iterative: break;
    }
  }
  constexpr std::string_view mixed = "pipeline component access patterns are mixed, empty, or unsupported";
  if (iterative) {
    out.reason = "pipeline metadata declares iterative execution";
    out.pattern = WeightAccessPattern::Iterative;
  } else if (components.empty()) {
    out.reason = mixed;
    out.pattern = WeightAccessPattern::Unknown;
  } else if (any_routed) {
    out.reason = "at least one pipeline component contains a routed MoE boundary";
    out.pattern = WeightAccessPattern::MoeRouted;
  } else if (any_unknown || !any_dense) {
    out.reason = mixed;
    out.pattern = WeightAccessPattern::Unknown;
  } else {
    out.reason = "all weighted pipeline components expose sequential dense boundaries";
    out.pattern = WeightAccessPattern::SequentialDense;
  }
  return out;
}

}  // namespace vantro::engine::memory_strategy
