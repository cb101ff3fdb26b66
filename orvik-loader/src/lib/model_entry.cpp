/*
 * Turns a ModelProto into the in-memory graph plus its name table. Model-local functions are first
 * converted into a registry keyed by normalized domain and name. The model is then inlined through
 * the optional filter, and the resulting graph is built with that registry and the model's opset
 * imports attached. A small recursive walk flags functions whose nodes, or nested subgraphs, use
 * attribute references.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "orvik/loader/graph_builder.hpp"
#include "orvik/loader/model.hpp"
#include "vantro/base/try.hpp"

namespace orvik::loader {
namespace {

// Declared ahead of its definition because it and node_uses_references call each other.
bool uses_references(const onnx::GraphProto& g, std::size_t depth);

// Stops answering true once depth passes kMaxSubgraphDepth, so references nested deeper than that
// limit are not reported.
bool node_uses_references(const onnx::NodeProto& n, std::size_t depth) {
  if (depth > kMaxSubgraphDepth) return false;
  for (const auto& a : n.attribute()) {
    if (!a.ref_attr_name().empty()) return true;
    if (a.has_g() && uses_references(a.g(), depth + 1)) return true;
    for (const auto& sub : a.graphs())
      if (uses_references(sub, depth + 1)) return true;
  }
  return false;
}

bool uses_references(const onnx::GraphProto& g, std::size_t depth) {
  return std::any_of(g.node().begin(), g.node().end(),
                     [&](const onnx::NodeProto& n) { return node_uses_references(n, depth); });
}

}  // namespace

std::expected<std::pair<ir::Graph, NameTable>, LoaderError> build_model_graph(const onnx::ModelProto& model,
                                                                              const InlineFilter* inline_filter) {
  std::unordered_map<ir::FunctionKey, ir::ModelFunction, ir::FunctionKeyHash> registry;
  std::unordered_set<ir::FunctionKey, ir::FunctionKeyHash> ambiguous;
  // A key seen a second time is dropped from the registry and remembered as ambiguous, and any
  // later copies are skipped. For example, three functions sharing one key leave none of them
  // registered.
  for (const auto& f : model.functions()) {
    ir::FunctionKey key{normalize_domain(f.domain()), f.name()};
    if (ambiguous.contains(key)) continue;
    if (registry.erase(key) > 0) {
      ambiguous.insert(key);
      continue;
    }
    // The body graph carries only the function's nodes and the bare input and output names.
    onnx::GraphProto body;
    *body.mutable_node() = f.node();
    for (const auto& in : f.input()) body.add_input()->set_name(in);
    for (const auto& out : f.output()) body.add_output()->set_name(out);
    VANTRO_TRY_ASSIGN(auto graph, convert_subgraph(body));
    for (const auto& o : f.opset_import())
      if (o.version() > 0) graph.opset_imports.insert_or_assign(normalize_domain(o.domain()), o.version());
    ir::ModelFunction mf;
    mf.domain = key.domain;
    mf.name = f.name();
    mf.inputs.assign(f.input().begin(), f.input().end());
    mf.outputs.assign(f.output().begin(), f.output().end());
    // A set merges the declared attribute names with the non-empty names from attribute_proto,
    // dropping duplicates and sorting the result.
    std::set<std::string> attrs(f.attribute().begin(), f.attribute().end());
    for (const auto& a : f.attribute_proto())
      if (!a.name().empty()) attrs.insert(a.name());
    mf.attributes.assign(attrs.begin(), attrs.end());
    mf.body = ir::Boxed<ir::Graph>(std::move(graph));
    mf.uses_attribute_references =
        std::any_of(f.node().begin(), f.node().end(), [](const onnx::NodeProto& n) { return node_uses_references(n, 0); });
    registry.emplace(std::move(key), std::move(mf));
  }
  auto inlined = inline_model_functions(model, inline_filter);
  if (!inlined) return std::unexpected(inlined.error());
  // Uses the inlined model when inlining produced one, otherwise the original. Either way, the
  // function registry above was built from the original model's functions.
  const onnx::ModelProto& m = *inlined ? **inlined : model;
  ir::Graph graph;
  graph.functions = std::move(registry);
  graph.ambiguous_functions = std::move(ambiguous);
  for (const auto& o : m.opset_import())
    if (o.version() > 0) graph.opset_imports.insert_or_assign(normalize_domain(o.domain()), o.version());
  if (!m.has_graph()) return std::unexpected(LoaderError::graph_build("ModelProto has no graph"));
  VANTRO_TRY_ASSIGN(auto names, build_graph(graph, m.graph(), true));
  return std::pair<ir::Graph, NameTable>(std::move(graph), std::move(names));
}

}  // namespace orvik::loader
