/*
 * Replaces ArgMax and ArgMin nodes reducing the last axis of a rank-2 input whose last extent is
 * known, large enough and factorable with a two-level chain: reduce within tiles of c elements,
 * then across the r tile winners, and combine the indices. Shapes are gathered once from
 * declarations and initializers and carried through Identity and Cast nodes before any rewrite.
 * candidate picks the nodes, arg_reduce_tile the factors, and tiled_nodes builds the chain and its
 * initializers. lower_arg_reductions then splices the chain in or, in Direct mode, only counts.
 */
#include "pipeline/arg_reduce/lower_arg_reductions.hpp"

#include <fmt/format.h>

#include <array>
#include <map>

#include "pipeline/arg_reduce/onnx_builders.hpp"

namespace vantro::engine::arg_reduce {
namespace {

struct Dim {
  bool known = false;
  std::int64_t extent = 0;
};
using ShapeMap = std::map<std::string, std::vector<Dim>, std::less<>>;

// Skips values without a declared tensor shape; symbolic or non-positive dims are recorded as
// unknown.
void record_value_info(ShapeMap& shapes, const onnx::ValueInfoProto& value) {
  if (!value.has_type() || !value.type().has_tensor_type() || !value.type().tensor_type().has_shape()) return;
  std::vector<Dim> dims;
  for (const auto& d : value.type().tensor_type().shape().dim()) {
    if (d.has_dim_value() && d.dim_value() > 0) dims.push_back({true, d.dim_value()});
    else dims.push_back({});
  }
  shapes[value.name()] = std::move(dims);
}

// Later sources overwrite earlier ones by name, and initializer dims count as known even when
// zero. Passes then copy an Identity or Cast input's shape to its unrecorded output until one adds
// nothing; a -> Cast -> b -> Identity -> c with the nodes listed in reverse needs two passes.
ShapeMap known_shapes(const onnx::GraphProto& graph) {
  ShapeMap shapes;
  for (const auto& v : graph.input()) record_value_info(shapes, v);
  for (const auto& v : graph.value_info()) record_value_info(shapes, v);
  for (const auto& v : graph.output()) record_value_info(shapes, v);
  for (const auto& init : graph.initializer()) {
    std::vector<Dim> dims;
    for (auto d : init.dims()) dims.push_back({true, d});
    shapes[init.name()] = std::move(dims);
  }
  if (shapes.empty()) return shapes;
  for (bool added = true; added;) {
    added = false;
    for (const auto& node : graph.node()) {
      if ((node.op_type() != "Identity" && node.op_type() != "Cast") || node.input_size() < 1 || node.output_size() < 1)
        continue;
      // Each pass adds only new keys, so the loop ends.
      if (shapes.contains(node.output(0))) continue;
      auto in = shapes.find(node.input(0));
      if (in == shapes.end()) continue;
      auto copy = in->second;
      shapes.emplace(node.output(0), std::move(copy));
      added = true;
    }
  }
  return shapes;
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name) {
  for (const auto& a : node.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

struct Candidate {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  bool keepdims = true;
  std::int64_t select_last_index = 0;
};

// Needs rank exactly 2, a known last extent of at least kMinTiledExtent that has a tile, and an
// explicit axis of 1 or -1; a node without an axis attribute is refused. keepdims and
// select_last_index default to 1 and 0 as in ONNX.
std::optional<Candidate> candidate(const onnx::NodeProto& node, const ShapeMap& shapes) {
  if ((node.op_type() != "ArgMax" && node.op_type() != "ArgMin") || node.input_size() < 1 || node.output_size() < 1)
    return std::nullopt;
  auto shape = shapes.find(node.input(0));
  if (shape == shapes.end() || shape->second.size() != 2 || !shape->second[1].known) return std::nullopt;
  const std::int64_t v = shape->second[1].extent;
  if (v < kMinTiledExtent) return std::nullopt;
  const auto* axis = attribute(node, "axis");
  if (!axis || (axis->i() != 1 && axis->i() != -1)) return std::nullopt;
  auto tile = arg_reduce_tile(v);
  if (!tile) return std::nullopt;
  Candidate c{tile->first, tile->second};
  if (const auto* k = attribute(node, "keepdims")) c.keepdims = k->i() != 0;
  if (const auto* s = attribute(node, "select_last_index")) c.select_last_index = s->i();
  return c;
}

// Reshapes [N, V] to [N, r, c] (0 keeps N), takes each tile's best index and value, reshapes both
// to [N, r], picks the best tile, gathers its inner index, and returns outer * c + inner: with r =
// 3, c = 4, tile 2 at inner index 1 gives 9. Both reductions keep dims and share
// select_last_index.
std::vector<onnx::NodeProto> tiled_nodes(const onnx::NodeProto& node, const Candidate& c, onnx::GraphProto& graph) {
  const std::string base =
      node.name().empty() ? fmt::format("tiled_{}_{}", node.op_type(), node.output(0)) : fmt::format("tiled_{}", node.name());
  auto n = [&](std::string_view suffix) { return fmt::format("{}{}", base, suffix); };
  auto constant = [&](std::string_view suffix, std::initializer_list<std::int64_t> values) {
    const std::vector<std::int64_t> v(values);
    *graph.add_initializer() = int64_tensor_proto(n(suffix), v);
  };
  constant("__tiled_shape", {0, c.rows, c.cols});
  constant("__rows_shape", {0, c.rows});
  constant("__tile", {c.cols});

  auto reduction = [&](std::string_view name, const std::string& input, std::string output) {
    auto r = build_plain_node(node.op_type(), {input}, std::move(output), n(name));
    r = node_with_int_attribute(std::move(r), "axis", -1);
    r = node_with_int_attribute(std::move(r), "keepdims", 1);
    return node_with_int_attribute(std::move(r), "select_last_index", c.select_last_index);
  };
  std::vector<onnx::NodeProto> out;
  out.push_back(build_plain_node("Reshape", {node.input(0), n("__tiled_shape")}, n("__tiled"), n("_reshape")));
  out.push_back(reduction("_inner", n("__tiled"), n("__inner")));
  out.push_back(node_with_int_attribute(
      build_plain_node("GatherElements", {n("__tiled"), n("__inner")}, n("__extrema"), n("_gather_extrema")), "axis", -1));
  out.push_back(build_plain_node("Reshape", {n("__extrema"), n("__rows_shape")}, n("__rows_extrema"), n("_reshape_extrema")));
  out.push_back(build_plain_node("Reshape", {n("__inner"), n("__rows_shape")}, n("__rows_inner"), n("_reshape_inner")));
  out.push_back(reduction("_outer", n("__rows_extrema"), n("__outer")));
  out.push_back(node_with_int_attribute(
      build_plain_node("GatherElements", {n("__rows_inner"), n("__outer")}, n("__selected"), n("_gather_inner")), "axis", -1));
  out.push_back(build_plain_node("Mul", {n("__outer"), n("__tile")}, n("__scaled"), n("_scale")));
  out.push_back(build_plain_node("Add", {n("__scaled"), n("__selected")}, c.keepdims ? node.output(0) : n("__flat"),
                                 n("_combine")));
  // The Reshape to {0} turns [N, 1] into [N].
  if (!c.keepdims) {
    out.push_back(build_plain_node("Reshape", {n("__flat"), n("__squeeze_shape")}, node.output(0), n("_squeeze")));
    constant("__squeeze_shape", {0});
  }
  return out;
}

}  // namespace

// r is the largest divisor of v not above its square root (testing d <= v / d avoids overflowing d
// * d) and c = v / r: 4096 gives (64, 64), 1000 gives (25, 40).
std::optional<std::pair<std::int64_t, std::int64_t>> arg_reduce_tile(std::int64_t v) {
  if (v < 4) return std::nullopt;
  std::int64_t r = 1;
  for (std::int64_t d = 2; d <= v / d; ++d)
    if (v % d == 0) r = d;
  const std::int64_t c = v / r;
  // Primes leave r at 1 and are refused, as is any r + c above v / 8: 100 splits into 10 and 10,
  // but 20 > 12.
  if (r < 2 || c < 2 || r + c > v / 8) return std::nullopt;
  return std::pair{r, c};
}

ArgReduceCounts lower_arg_reductions(onnx::GraphProto& graph, ArgReduceLowering lowering) {
  ArgReduceCounts counts;
  const ShapeMap shapes = known_shapes(graph);
  auto* nodes = graph.mutable_node();
  for (int i = 0; i < nodes->size();) {
    auto c = candidate(nodes->Get(i), shapes);
    if (!c) {
      ++i;
      continue;
    }
    // Direct mode leaves the graph unchanged.
    if (lowering == ArgReduceLowering::Direct) {
      ++counts.direct;
      ++i;
      continue;
    }
    auto replacement = tiled_nodes(nodes->Get(i), *c, graph);
    // Rebuild the list with the replacement at position i.
    google::protobuf::RepeatedPtrField<onnx::NodeProto> rebuilt;
    rebuilt.Reserve(nodes->size() + static_cast<int>(replacement.size()) - 1);
    for (int j = 0; j < i; ++j) *rebuilt.Add() = std::move(*nodes->Mutable(j));
    for (auto& r : replacement) *rebuilt.Add() = std::move(r);
    for (int j = i + 1; j < nodes->size(); ++j) *rebuilt.Add() = std::move(*nodes->Mutable(j));
    nodes->Swap(&rebuilt);
    // Skips the inserted nodes; their names are absent from shapes, so none would qualify anyway.
    i += static_cast<int>(replacement.size());
    ++counts.tiled;
  }
  return counts;
}

onnx::NodeProto build_plain_node(std::string_view op_type, const std::vector<std::string>& inputs, std::string output,
                                 std::string name) {
  onnx::NodeProto node;
  node.set_op_type(std::string(op_type));
  for (const auto& in : inputs) node.add_input(in);
  node.add_output(std::move(output));
  node.set_name(std::move(name));
  return node;
}

}  // namespace vantro::engine::arg_reduce
