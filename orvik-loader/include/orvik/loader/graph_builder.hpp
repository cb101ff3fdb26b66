// Conversion of a decoded ONNX graph into the in-house graph: one value per tensor name, one node
// per NodeProto, converted attributes, and every graph-valued attribute converted recursively.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "onnx.proto3.pb.h"
#include "orvik/ir/graph.hpp"
#include "orvik/loader/error.hpp"
#include "orvik/loader/weights.hpp"

namespace orvik::loader {

// Deepest nesting of graphs inside attributes that the builder converts. Each level is stored
// twice (attribute and subgraph table), so the copies grow as 2^depth.
inline constexpr std::size_t kMaxSubgraphDepth = 10;

// Fills `graph` (empty) from `proto`; main-graph initializers get no data when
// `defer_initializer_data` is set. Returns the name table.
std::expected<NameTable, LoaderError> build_graph(ir::Graph& graph, const onnx::GraphProto& proto,
                                                  bool defer_initializer_data, std::size_t depth = 0);
std::expected<ir::Graph, LoaderError> convert_subgraph(const onnx::GraphProto& proto, std::size_t depth = 0);
std::expected<TensorData, LoaderError> convert_attribute_tensor(const onnx::TensorProto& tensor);
std::expected<ir::SparseTensor, LoaderError> convert_sparse_tensor(const onnx::SparseTensorProto& sparse);
std::expected<ir::AttributeType, LoaderError> convert_type_proto(ir::Graph& graph, const onnx::TypeProto& type,
                                                                 std::size_t depth = 0);
// The attribute as the builder converts it; nothing when it converts to nothing.
std::expected<std::optional<ir::Attribute>, LoaderError> convert_attribute(ir::Graph& graph,
                                                                           const onnx::AttributeProto& attr,
                                                                           std::size_t depth = 0);
ir::ValueId value_for_name(ir::Graph& graph, NameTable& names, std::string_view name);

// The default ONNX domain is stored as "": "ai.onnx" becomes "".
std::string normalize_domain(std::string_view domain);

}  // namespace orvik::loader
