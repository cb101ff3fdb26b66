// onnx-shape-probe MODEL [--strict]
// Loads a .onnx or .textproto model through the load pipeline (which runs shape inference), then
// prints one line per graph output and per inferred value: "name dtype [dims]", symbolic dims as
// expressions over the model's dimension names (inferred symbols print as ?N). Loader errors print
// their text and exit with 2. With --strict, inference runs strict and its failure exits with 1.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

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

std::string expr_text(const Graph& g, const orvik::shape::DimExpr& e) {
  if (e.overflow()) return "?overflow";
  if (auto c = e.as_constant()) return std::to_string(*c);
  std::string out;
  for (const auto& term : e.terms()) {
    std::vector<std::string> factors;
    for (auto s : term.monomial) factors.push_back(symbol_name(g, s));
    std::string mono = fmt::format("{}", fmt::join(factors, "*"));
    std::int64_t c = term.coefficient;
    std::string piece;
    if (term.monomial.empty()) piece = std::to_string(c < 0 ? -c : c);
    else if (c == 1 || c == -1) piece = mono;
    else piece = fmt::format("{}*{}", c < 0 ? -c : c, mono);
    if (out.empty()) out = (c < 0 ? "-" : "") + piece;
    else out += (c < 0 ? " - " : " + ") + piece;
  }
  return out;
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
  Graph& g = loaded->graph;
  // The load discards inference's report of which values it typed; run it again for the report.
  const auto registry = orvik::shape::ShapeInferenceRegistry::with_builtin_handlers();
  auto report = orvik::shape::infer_shapes(registry, g, g.opset_imports, strict);
  if (!report) {
    std::printf("shape inference failed: %s\n", report.error().message().c_str());
    return 1;
  }
  for (auto id : g.outputs) {
    const auto& v = g.value_ref(id);
    auto it = report->type_infos.find(id);
    const auto* t = it == report->type_infos.end() ? nullptr : it->second.as_tensor();
    if (t && t->shape) {
      std::vector<std::string> dims;
      for (const auto& d : *t->shape) dims.push_back(expr_text(g, d));
      std::printf("%s %s [%s]\n", name_of(v).c_str(), std::string(data_type_name(t->dtype)).c_str(),
                  fmt::format("{}", fmt::join(dims, ", ")).c_str());
    } else {
      std::printf("%s %s %s\n", name_of(v).c_str(),
                  g.has_known_dtype(id) ? std::string(data_type_name(v.dtype)).c_str() : "?",
                  g.has_known_shape(id) ? dims_of(g, v).c_str() : "?");
    }
  }
  std::vector<orvik::ir::ValueId> typed(report->typed_values.begin(), report->typed_values.end());
  std::sort(typed.begin(), typed.end());
  for (auto id : typed) {
    const auto& v = g.value_ref(id);
    if (v.is_graph_output || v.is_graph_input || g.initializers.contains(id)) continue;
    auto it = report->type_infos.find(id);
    const auto* t = it == report->type_infos.end() ? nullptr : it->second.as_tensor();
    if (t && t->shape) {
      std::vector<std::string> dims;
      for (const auto& d : *t->shape) dims.push_back(expr_text(g, d));
      std::printf("%s %s [%s]\n", name_of(v).c_str(), std::string(data_type_name(t->dtype)).c_str(),
                  fmt::format("{}", fmt::join(dims, ", ")).c_str());
    } else {
      std::printf("%s %s %s\n", name_of(v).c_str(), std::string(data_type_name(v.dtype)).c_str(), dims_of(g, v).c_str());
    }
  }
  return 0;
}
