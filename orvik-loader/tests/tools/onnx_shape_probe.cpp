// onnx-shape-probe MODEL [--strict]
// Loads a .onnx or .textproto model through the load pipeline, then prints the load's own shape
// inference result: one line per graph output and per value it typed, "name dtype [dims]", symbolic
// dims by the model's dimension names (symbols inference made up print as ?N). Loader errors
// print their text and exit with 2. With --strict, strict inference must also succeed on the loaded
// graph; its failure exits with 1.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "orvik/shape/infer.hpp"

namespace {

using orvik::ir::Graph;

std::string symbol_name(const Graph& g, orvik::shape::SymbolIdValue s) {
  auto it = g.symbols.find(orvik::ir::SymbolId(s));
  if (it != g.symbols.end() && it->second.name) return *it->second.name;
  if (s >= orvik::shape::kFirstInferenceSymbol) return fmt::format("?{}", s - orvik::shape::kFirstInferenceSymbol);
  return fmt::format("?s{}", s);
}

std::string dims_of(const Graph& g, const orvik::ir::Value& v) {
  std::vector<std::string> parts;
  for (const auto& d : v.shape) {
    if (d.is_known()) parts.push_back(std::to_string(d.extent()));
    else parts.push_back(symbol_name(g, d.symbol().index));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

std::string name_of(const orvik::ir::Value& v) { return v.name.value_or(fmt::format("<value #{}>", v.id.index)); }

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  bool strict = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--strict") {
      strict = true;
    } else {
      model = a;
      ++positional;
    }
  }
  if (positional != 1) {
    std::fprintf(stderr, "usage: onnx-shape-probe MODEL [--strict]\n");
    return 64;
  }
  auto loaded = orvik::loader::read_and_load_model(model);
  if (!loaded) {
    std::printf("%s\n", loaded.error().message().c_str());
    return 2;
  }
  const Graph& g = loaded->graph;
  if (strict) {
    // Strict inference over a copy of the loaded graph; the lines below stay the load's own result.
    Graph copy = g;
    const auto registry = orvik::shape::ShapeInferenceRegistry::with_builtin_handlers();
    auto report = orvik::shape::infer_shapes(registry, copy, copy.opset_imports, true);
    if (!report) {
      std::printf("shape inference failed: %s\n", report.error().message().c_str());
      return 1;
    }
  }
  // The load's inference writes what it typed back into the graph; those values are what the
  // engine sees.
  const auto& typed_list = loaded->inference.typed_values;
  const std::unordered_set<orvik::ir::ValueId> typed(typed_list.begin(), typed_list.end());
  auto print = [&](orvik::ir::ValueId id) {
    const auto& v = g.value_ref(id);
    const bool known = typed.contains(id);
    const std::string dtype = known || g.has_known_dtype(id) ? std::string(data_type_name(v.dtype)) : "?";
    const std::string dims = known || g.has_known_shape(id) ? dims_of(g, v) : "?";
    std::printf("%s %s %s\n", name_of(v).c_str(), dtype.c_str(), dims.c_str());
  };
  for (auto id : g.outputs) print(id);
  std::vector<orvik::ir::ValueId> others(typed_list.begin(), typed_list.end());
  std::sort(others.begin(), others.end());
  for (auto id : others) {
    const auto& v = g.value_ref(id);
    if (v.is_graph_output || v.is_graph_input || g.initializers.contains(id)) continue;
    print(id);
  }
  return 0;
}
