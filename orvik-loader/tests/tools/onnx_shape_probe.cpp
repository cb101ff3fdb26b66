// onnx-shape-probe MODEL [--strict]
// Loads a .onnx or .textproto model through the load pipeline and prints one line per graph
// output and per inferred value: "name dtype [dims]", symbolic dims as their names (or ?N for
// anonymous symbols). Loader errors print their text and exit with 2.
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"

namespace {

std::string dim_text(const orvik::ir::Graph& g, const orvik::ir::Dim& d) {
  if (d.is_known()) return std::to_string(d.extent());
  auto it = g.symbols.find(d.symbol());
  if (it != g.symbols.end() && it->second.name) return *it->second.name;
  return fmt::format("?{}", d.symbol().index);
}

std::string value_line(const orvik::ir::Graph& g, const orvik::ir::Value& v) {
  std::string dims = "?";
  if (g.has_known_shape(v.id)) {
    std::vector<std::string> parts;
    for (const auto& d : v.shape) parts.push_back(dim_text(g, d));
    dims = fmt::format("[{}]", fmt::join(parts, ", "));
  }
  std::string dtype = g.has_known_dtype(v.id) ? std::string(orvik::ir::data_type_name(v.dtype)) : std::string("?");
  return fmt::format("{} {} {}", v.name.value_or(fmt::format("<value #{}>", v.id.index)), dtype, dims);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view model;
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--strict") strict = true;
    else if (model.empty()) model = a;
    else model = {};
  }
  if (model.empty()) {
    std::fprintf(stderr, "usage: onnx-shape-probe MODEL [--strict]\n");
    return 64;
  }
  auto loaded = orvik::loader::read_and_load_model(std::string(model));
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 2;
  }
  const auto& g = loaded->graph;
  for (auto id : g.outputs) std::printf("output %s\n", value_line(g, g.value_ref(id)).c_str());
  for (const auto& slot : g.values.slots()) {
    if (!slot || slot->is_graph_output || slot->is_graph_input || g.initializers.contains(slot->id)) continue;
    if (!slot->producer) continue;
    if (strict && (!g.has_known_dtype(slot->id) || !g.has_known_shape(slot->id))) {
      std::printf("value %s\n", value_line(g, *slot).c_str());
      std::fprintf(stderr, "value %s has no inferred type or shape\n", slot->name.value_or("?").c_str());
      return 1;
    }
    std::printf("value %s\n", value_line(g, *slot).c_str());
  }
  return 0;
}
