// Which attention a decoder graph uses: attention operators that carry an explicit valid KV length,
// and the standard opset Attention, searched depth first through subgraph attributes.
#pragma once

#include <string>
#include <unordered_map>

#include "orvik/ir/graph.hpp"

namespace vantro::engine::speculative {

// The node, or a node of its subgraphs at any depth, is PagedAttention, SparseAttention or
// GroupQueryAttention (any domain).
bool node_is_kv_length_attention(const orvik::ir::Node& node);

// A subgraph held by these attributes contains, at any depth, an Attention node of the default
// domain ("" or "ai.onnx").
bool subgraphs_contain_standard_attention(const std::unordered_map<std::string, orvik::ir::Attribute>& attributes);

// No top-level node is a standard Attention, and none holds one in its subgraphs.
bool graph_has_no_standard_attention(const orvik::ir::Graph& graph);

}  // namespace vantro::engine::speculative
