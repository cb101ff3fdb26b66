/*
 * Test helpers that turn bracketed text such as "[N, 2*N+1]" into DimExpr or ir::Dim lists, build
 * nodes and whole graphs by name, and render inferred dimensions back into text for comparison.
 * run_node runs one node against a single registry built once and shared by all calls.
 * GraphBuilder keeps a name-to-ValueId map and creates a placeholder value the first time an
 * unknown name is mentioned. For that reason, a name must be declared, added as an input or made
 * an initializer before any node refers to it.
 */
#include "test_util.hpp"

#include <fmt/format.h>

#include <cstring>

namespace orvik::shape::testing {
namespace {

// Drops brackets and spaces and splits on commas: "[N, 3]" gives {"N", "3"} and "[]" gives
// nothing. A trailing comma adds no item, but an empty middle item is kept as "".
std::vector<std::string> split_items(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ' ') continue;
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Parses sums of products like "2*N+1" or "N*M-3".
DimExpr parse_dim(const std::string& s) {
  // Each signed term is added to or subtracted from this running total.
  DimExpr total;
  std::size_t i = 0;
  while (i < s.size()) {
    bool negative = false;
    // Tracing "N*M-3": the term N*M is added, then the '-' is read and the term 3 is subtracted.
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    // A term starts at 1 and is multiplied by each factor; '*' is only skipped, so "2N" parses
    // like "2*N".
    DimExpr term = DimExpr::constant(1);
    while (i < s.size() && s[i] != '+' && s[i] != '-') {
      if (s[i] == '*') {
        ++i;
        continue;
      }
      // A run of digits becomes one constant through stoll, which throws if it exceeds the int64
      // range.
      if (std::isdigit(static_cast<unsigned char>(s[i]))) {
        std::size_t j = i;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        term = DimExpr::mul(term, DimExpr::constant(std::stoll(s.substr(i, j - i))));
        i = j;
      } else {
        // Any other character is a one-letter symbol; sym reports an unknown letter as a test
        // failure and falls back to N.
        term = DimExpr::mul(term, sym(s[i]));
        ++i;
      }
    }
    total = negative ? DimExpr::sub(total, term) : DimExpr::add(total, term);
  }
  return total;
}

}  // namespace

std::vector<DimExpr> dims(std::string_view text) {
  std::vector<DimExpr> out;
  for (const std::string& item : split_items(text)) out.push_back(parse_dim(item));
  return out;
}

// Overflow and the empty sum are handled first. Symbol ids below 7 print as their test letter, ids
// from kFirstInferenceSymbol up print "?" so fresh symbols compare equal regardless of number, and
// any other id prints as s<id>. A coefficient of 1 is omitted from a product. Only a later term
// gets a "+" or "-" sign; a negative first constant keeps its own minus sign. For example, terms
// 2*N and 1 print as "2*N+1".
std::string show(const DimExpr& e) {
  if (e.overflow()) return "overflow";
  if (e.terms().empty()) return "0";
  std::string out;
  for (const auto& t : e.terms()) {
    std::string mono;
    for (SymbolIdValue s : t.monomial) {
      if (!mono.empty()) mono += "*";
      mono += s < 7 ? std::string(1, kSymbolNames[s]) : s >= kFirstInferenceSymbol ? "?" : fmt::format("s{}", s);
    }
    std::int64_t c = t.coefficient;
    if (!out.empty()) {
      out += c < 0 ? "-" : "+";
      if (c < 0) c = -c;
    } else if (c < 0 && !mono.empty()) {
      out += "-";
      c = -c;
    }
    if (mono.empty())
      out += std::to_string(c);
    else
      out += (c == 1 ? "" : std::to_string(c) + "*") + mono;
  }
  return out;
}

std::string show(const std::vector<DimExpr>& d) {
  std::string out = "[";
  for (std::size_t i = 0; i < d.size(); ++i) out += (i ? ", " : "") + show(d[i]);
  return out + "]";
}

std::string show(const RankedTensor& t) { return fmt::format("{} {}", t.dtype, show(t.dims)); }
std::string show(const std::optional<RankedTensor>& t) { return t ? show(*t) : "unknown"; }

// Input ids are 0..inputs-1 and output ids start at 100, so they stay distinct while there are
// fewer than 100 inputs.
ir::Node make_node(std::string op, std::size_t inputs, std::size_t outputs, const Attrs& attrs, std::string domain) {
  std::vector<std::optional<ir::ValueId>> in;
  for (std::size_t i = 0; i < inputs; ++i) in.emplace_back(ir::ValueId(static_cast<std::uint32_t>(i)));
  std::vector<ir::ValueId> out;
  for (std::size_t i = 0; i < outputs; ++i) out.emplace_back(static_cast<std::uint32_t>(100 + i));
  ir::Node n = ir::Node::make(std::move(op), std::move(in), std::move(out));
  n.domain = std::move(domain);
  for (const auto& [name, v] : attrs) {
    ir::Attribute a;
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          // String attributes are stored as ir::Bytes; every other kind is stored unchanged.
          if constexpr (std::is_same_v<X, std::string>)
            a.value = ir::Bytes(x);
          else
            a.value = x;
        },
        v);
    // Attributes are keyed by name, so a repeated name keeps only its last value.
    n.attributes[name] = std::move(a);
  }
  return n;
}

// Stores the values as 8 raw bytes each in native order. The dims are not checked against the
// value count, so int64_tensor({}, {7}) is a scalar.
ir::InitializerPayload int64_tensor(std::vector<std::uint64_t> d, std::vector<std::int64_t> values) {
  ir::TensorData t;
  t.dims = std::move(d);
  t.dtype = DataType::Int64;
  t.bytes.resize(values.size() * 8);
  std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  return t;
}

ir::InitializerPayload float_tensor(std::vector<std::uint64_t> d, std::vector<float> values) {
  ir::TensorData t;
  t.dims = std::move(d);
  t.dtype = DataType::Float32;
  t.bytes.resize(values.size() * 4);
  std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  return t;
}

InferredValue tensor(DataType dtype, std::string_view dims_text) {
  InferredValue v;
  v.tensor = RankedTensor{dims(dims_text), dtype};
  return v;
}

InferredValue with_data(InferredValue v, std::vector<DimExpr> values, bool scalar) {
  // A scalar takes values.at(0), which throws on an empty list, and ignores the remaining values.
  v.data = scalar ? ShapeData::scalar(DataType::Int64, values.at(0)) : ShapeData::vector(DataType::Int64, std::move(values));
  return v;
}

InferredValue data_only(std::vector<DimExpr> values, DataType dtype) {
  InferredValue v;
  v.data = ShapeData::vector(dtype, std::move(values));
  return v;
}

std::vector<DimExpr> ints(std::initializer_list<std::int64_t> values) {
  std::vector<DimExpr> out;
  for (std::int64_t v : values) out.push_back(DimExpr::constant(v));
  return out;
}

// at() throws when i is not an output index of a successful run.
std::string NodeRun::out(std::size_t i) const {
  if (!outputs) return outputs.error().message();
  return show(outputs->at(i).tensor);
}

NodeRun run_node(const ir::Node& node, std::vector<InferredValue> inputs, std::int64_t opset, bool strict,
             const OpsetImports& extra) {
  // Built once on the first call and shared by every later run.
  static const ShapeInferenceRegistry registry = ShapeInferenceRegistry::with_builtin_handlers();
  OpsetImports imports = extra;
  // emplace does not overwrite, so a default-domain entry already present in `extra` takes
  // precedence over `opset`.
  imports.emplace("", opset);
  NodeRun r{std::vector<InferredValue>{}, SymbolTable()};
  // Each run gets a fresh symbol table, which infer_node fills and the caller can inspect
  // afterwards.
  r.outputs = infer_node(registry, node, imports, std::move(inputs), strict, r.symbols);
  return r;
}

std::vector<ir::Dim> ir_dims(ir::Graph& g, std::string_view text) {
  std::vector<ir::Dim> out;
  for (const std::string& item : split_items(text)) {
    // Only items starting with a digit become known extents, so "-1" is interned as a symbol.
    // Repeating a name in the same graph reuses its symbol.
    if (std::isdigit(static_cast<unsigned char>(item[0])))
      out.push_back(ir::Dim::known(std::stoll(item)));
    else
      out.push_back(ir::Dim::symbolic(g.intern_symbol(item)));
  }
  return out;
}

ir::ValueId GraphBuilder::declared(const std::string& name, DataType dtype, std::string_view dims_text) {
  ir::ValueId id = graph.add_value(dtype, ir_dims(graph, dims_text));
  graph.value(id).name = name;
  // Declaring a name again replaces its map entry; nodes already built keep the old id.
  names_[name] = id;
  return id;
}

ir::ValueId GraphBuilder::input(const std::string& name, DataType dtype, std::string_view dims_text) {
  ir::ValueId id = declared(name, dtype, dims_text);
  graph.add_input(id);
  return id;
}

ir::ValueId GraphBuilder::value(const std::string& name) {
  if (auto it = names_.find(name); it != names_.end()) return it->second;
  // The placeholder is stored as Float32 with no dims, but both dtype and shape are marked
  // unknown, so inference does not treat it as a known Float32 scalar.
  ir::ValueId id = graph.add_value(DataType::Float32, {});
  graph.value(id).name = name;
  graph.mark_dtype_unknown(id);
  graph.mark_shape_unknown(id);
  names_[name] = id;
  return id;
}

void GraphBuilder::output(const std::string& name) { graph.add_output(value(name)); }

void GraphBuilder::initializer(const std::string& name, ir::InitializerPayload payload) {
  std::vector<ir::Dim> d;
  // Extents are cast from uint64 to int64 for the declared shape.
  for (std::uint64_t e : payload.dims()) d.push_back(ir::Dim::known(static_cast<std::int64_t>(e)));
  ir::ValueId id = graph.add_value(payload.dtype(), d);
  graph.value(id).name = name;
  names_[name] = id;
  graph.set_initializer(id, std::move(payload));
}

ir::NodeId GraphBuilder::node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                              const Attrs& attrs, std::string domain) {
  ir::Node n = make_node(std::move(op), 0, 0, attrs, std::move(domain));
  for (const std::string& in : inputs) {
    // An empty name is an absent optional input.
    if (in.empty())
      n.inputs.emplace_back(std::nullopt);
    else
      n.inputs.emplace_back(value(in));
  }
  for (const std::string& out : outputs) n.outputs.push_back(value(out));
  return graph.add_node(std::move(n));
}

// names_.at throws for a name never mentioned.
const ir::Value& GraphBuilder::get(const std::string& name) const { return graph.value_ref(names_.at(name)); }

std::string GraphBuilder::shape_of(const std::string& name) const {
  const ir::Value& v = get(name);
  std::string out = fmt::format("{} [", v.dtype);
  for (std::size_t i = 0; i < v.shape.size(); ++i) {
    if (i) out += ", ";
    const ir::Dim& d = v.shape[i];
    if (d.is_known()) {
      out += std::to_string(d.extent());
    } else {
      // A symbol prints as its graph name if it has one, otherwise as "?" for inference-created
      // ids or s<index> for others.
      auto it = graph.symbols.find(d.symbol());
      out += it != graph.symbols.end() && it->second.name ? *it->second.name
             : d.symbol().index >= kFirstInferenceSymbol  ? "?"
                                                          : fmt::format("s{}", d.symbol().index);
    }
  }
  return out + "]";
}

}  // namespace orvik::shape::testing
