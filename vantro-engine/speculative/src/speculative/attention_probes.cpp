/*
 * Checks ONNX IR graphs for attention operators by walking nested subgraph attributes depth first.
 * any_in_graph and any_in_subgraphs call each other, and each nested graph adds one to the depth,
 * so recursion stops at kMaxGraphNesting.
 */
#include "speculative/attention_probes.hpp"

#include <string_view>

namespace vantro::engine::speculative {
namespace {

using orvik::ir::Attribute;
using orvik::ir::Graph;
using orvik::ir::Node;

using Attributes = std::unordered_map<std::string, Attribute>;

// Matches on the op type alone, in any domain.
bool is_kv_length_op(const Node& node) {
  return node.op_type == "PagedAttention" || node.op_type == "SparseAttention" ||
         node.op_type == "GroupQueryAttention";
}

bool is_standard_attention(const Node& node) {
  // Only the default domain, empty or "ai.onnx", counts as standard.
  return node.op_type == "Attention" && (node.domain.empty() || node.domain == "ai.onnx");
}

// Depth-first over the subgraphs of `attributes`; deeper than the graph nesting limit counts as no hit.
template <class Test>
bool any_in_subgraphs(const Attributes& attributes, const Test& test, std::size_t depth);

template <class Test>
bool any_in_graph(const Graph& graph, const Test& test, std::size_t depth) {
  // Empty node slots are skipped.
  for (const auto& slot : graph.nodes.slots()) {
    if (!slot) continue;
    if (test(*slot) || any_in_subgraphs(slot->attributes, test, depth)) return true;
  }
  return false;
}

template <class Test>
bool any_in_subgraphs(const Attributes& attributes, const Test& test, std::size_t depth) {
  // Top-level callers pass depth 0, so nested graphs are searched to at most kMaxGraphNesting
  // levels and anything deeper is treated as a miss.
  if (depth >= orvik::ir::kMaxGraphNesting) return false;
  for (const auto& [name, attribute] : attributes) {
    if (const auto* graph = attribute.as_graph()) {
      if (any_in_graph(*graph, test, depth + 1)) return true;
    } else if (const auto* graphs = attribute.as_graphs()) {
      for (const auto& g : *graphs) {
        if (any_in_graph(g.get(), test, depth + 1)) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool node_is_kv_length_attention(const Node& node) {
  // Tests the node itself before searching its subgraphs.
  return is_kv_length_op(node) || any_in_subgraphs(node.attributes, is_kv_length_op, 0);
}

bool subgraphs_contain_standard_attention(const Attributes& attributes) {
  return any_in_subgraphs(attributes, is_standard_attention, 0);
}

bool graph_has_no_standard_attention(const Graph& graph) {
  for (const auto& slot : graph.nodes.slots()) {
    if (!slot) continue;
    if (is_standard_attention(*slot) || subgraphs_contain_standard_attention(slot->attributes)) return false;
  }
  return true;
}

}  // namespace vantro::engine::speculative
