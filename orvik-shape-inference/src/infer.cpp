/*
 * Infers tensor shapes and element types across a graph and writes them back into it. walk seeds
 * facts from declared shapes, initializer contents and names inherited from enclosing graphs. It
 * then visits nodes in topological order, walking each node's subgraph bodies before control-flow
 * inference or the registered handler produces that node's output facts. Subgraphs see outer
 * values through a name-keyed scope that is filled lazily. Afterwards declared output shapes are
 * reconciled, inferred tensors are written onto the graph and the symbol table is copied into it,
 * while walk_graph maps failures into InferenceError and infer_shapes is the top-level call.
 */
#include "orvik/shape/infer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "vantro/base/try.hpp"
#include "walk_state.hpp"

namespace orvik::shape {
namespace {

using detail::Facts;

// Lowers each dim of the value's facts through the symbol table. Returns nullopt when the value
// has no tensor, data or type fact.
std::optional<InferredValue> scope_entry(const Facts& facts, ir::ValueId id, SymbolTable& symbols) {
  InferredValue v;
  bool any = false;
  if (auto it = facts.tensors.find(id); it != facts.tensors.end()) {
    RankedTensor t = it->second;
    for (DimExpr& d : t.dims) d = DimExpr::from_dim(symbols.lower_dim(d));
    v.tensor = std::move(t);
    any = true;
  }
  if (auto it = facts.data.find(id); it != facts.data.end()) {
    ShapeData d = it->second;
    for (DimExpr& e : d.values) e = DimExpr::from_dim(symbols.lower_dim(e));
    v.data = std::move(d);
    any = true;
  }
  if (auto it = facts.types.find(id); it != facts.types.end()) {
    v.type_info = it->second;
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

// Unnamed values cannot be looked up from a subgraph, so they are skipped. A named value with no
// facts is still entered as nullopt, which keeps it visible as unknown.
void publish(const ir::Graph& graph, const Facts& facts, ir::ValueId id, SymbolTable& symbols, Scope& scope) {
  const ir::Value* v = graph.value_opt(id);
  if (!v || !v->name) return;
  scope[*v->name] = scope_entry(facts, id, symbols);
}

std::expected<SubgraphResult, InferenceError> walk(const ShapeInferenceRegistry& registry, ir::Graph& graph,
                                                   const OpsetImports& opset_imports, bool strict,
                                                   const Scope& inherited,
                                                   const std::unordered_map<ir::ValueId, TypeInfo>& initial_types,
                                                   std::size_t depth) {
  // 1. First symbol above every id the graph already uses.
  std::uint32_t m = kFirstInferenceSymbol - 1;
  // Inference symbols start above every symbol recorded in the graph or used in a value shape, and
  // never below kFirstInferenceSymbol, so new symbols do not collide with existing ones.
  for (const auto& [id, info] : graph.symbols) m = std::max(m, id.index);
  for (const auto& slot : graph.values.slots()) {
    if (!slot) continue;
    for (const ir::Dim& d : slot->shape)
      if (d.is_symbolic()) m = std::max(m, d.symbol().index);
  }
  // Saturates at UINT32_MAX instead of wrapping to 0.
  std::uint32_t first = m == UINT32_MAX ? UINT32_MAX : m + 1;
  // Symbols that appear in the incoming type infos are also kept out of the new range.
  first = std::max(first, detail::max_type_info_symbol(initial_types));
  SymbolTable symbols(first);
  SubgraphResult result;

  // 2. Names of enclosing graphs not defined here.
  Scope scope;
  // A name defined in this graph, by a producer, a graph input or an initializer, shadows any
  // inherited entry with the same name.
  if (!inherited.empty()) {
    std::unordered_set<std::string_view> local;
    for (const auto& slot : graph.values.slots()) {
      if (!slot || !slot->name) continue;
      if (slot->producer || slot->is_graph_input || graph.initializers.contains(slot->id)) local.insert(*slot->name);
    }
    // This map is shared by all inherited entries, so one outer symbol maps to the same new symbol
    // everywhere; the pairs are recorded in outer_symbols.
    std::unordered_map<SymbolIdValue, SymbolIdValue> outer_to_sub;
    for (const auto& [name, entry] : inherited) {
      if (local.contains(name)) continue;
      if (!entry)
        scope.emplace(name, std::nullopt);
      else
        scope.emplace(name, detail::import_inferred_value(*entry, symbols, outer_to_sub, result.outer_symbols));
    }
  }

  // 3. Order.
  auto order = graph.topological_order();
  // A cycle fails the whole walk before any facts are written.
  if (!order) return std::unexpected(InferenceError::graph_cycle());

  // 4. Seeding.
  Facts facts;
  facts.types = initial_types;
  for (const auto& slot : graph.values.slots()) {
    if (!slot) continue;
    const ir::Value& v = *slot;
    // Only values whose dtype and shape are both known are seeded as tensors.
    if (graph.has_known_dtype(v.id) && graph.has_known_shape(v.id)) {
      RankedTensor t;
      t.dtype = v.dtype;
      t.dims.reserve(v.shape.size());
      for (const ir::Dim& d : v.shape) t.dims.push_back(DimExpr::from_dim(d));
      facts.tensors[v.id] = std::move(t);
    }
  }
  // Initializer contents become data facts when they decode as small scalar or rank-1 tensors.
  for (const auto& [id, payload] : graph.initializers)
    if (auto d = shape_data_from_payload(payload)) facts.data[id] = std::move(*d);
  if (!scope.empty()) {
    for (const auto& slot : graph.values.slots()) {
      if (!slot) continue;
      const ir::Value& v = *slot;
      // Only names used here but defined in an enclosing graph take inherited facts, and these
      // override any declared shape.
      if (v.producer || v.is_graph_input || graph.initializers.contains(v.id) || !v.name) continue;
      auto it = scope.find(*v.name);
      if (it == scope.end() || !it->second) continue;
      if (it->second->tensor) facts.tensors[v.id] = *it->second->tensor;
      if (it->second->data) facts.data[v.id] = *it->second->data;
      if (it->second->type_info) facts.types[v.id] = *it->second->type_info;
    }
  }

  // 5. Declared outputs (a value without a declared shape has nothing to reconcile with).
  std::vector<std::pair<ir::ValueId, std::vector<ir::Dim>>> declared_outputs;
  for (ir::ValueId id : graph.outputs) {
    const ir::Value* v = graph.value_opt(id);
    // An output listed twice is reconciled only once.
    if (v && graph.has_known_shape(id) &&
        std::none_of(declared_outputs.begin(), declared_outputs.end(), [&](auto& e) { return e.first == id; }))
      declared_outputs.emplace_back(id, v->shape);
  }

  // 6. Nodes. Subgraph keys per node, sorted by attribute key.
  std::unordered_map<ir::NodeId, std::vector<std::string>> keys_of;
  // Keys are sorted so that a node's subgraphs are walked in a stable order whatever the map's
  // iteration order.
  for (const auto& [key, sub] : graph.subgraphs) keys_of[key.node].push_back(key.attribute);
  for (auto& [node, keys] : keys_of) std::sort(keys.begin(), keys.end());
  // A node still needs the scope while some later node has subgraphs.
  std::size_t last_with_subgraphs = 0;
  bool any_subgraphs = false;
  // Nodes before the last node with subgraphs put their outputs in pending. Nodes at or after it
  // do not, since no later subgraph can see them.
  for (std::size_t i = 0; i < order->size(); ++i)
    if (keys_of.contains((*order)[i])) {
      last_with_subgraphs = i;
      any_subgraphs = true;
    }

  std::vector<ir::ValueId> pending;
  bool scope_seeded = false;
  for (std::size_t pos = 0; pos < order->size(); ++pos) {
    const ir::NodeId node_id = (*order)[pos];
    const ir::Node& node = graph.node(node_id);
    const bool record = any_subgraphs && pos < last_with_subgraphs;
    const std::int64_t version = node_opset_version(node, opset_imports);

    detail::SubgraphResults results;
    if (auto kit = keys_of.find(node_id); kit != keys_of.end()) {
      // Nesting is checked before recursing, so the limit bounds the recursion depth.
      if (depth + 1 > ir::kMaxGraphNesting)
        return std::unexpected(InferenceError::op(
            node.op_type, fmt::format("subgraphs are nested more than {} levels deep", ir::kMaxGraphNesting)));
      // Inputs and initializers are published once, at the first node with subgraphs. Later
      // outputs are published from pending just before each such node, so a body sees every value
      // produced earlier in the order.
      if (!scope_seeded) {
        scope_seeded = true;
        for (ir::ValueId id : graph.inputs) publish(graph, facts, id, symbols, scope);
        for (const auto& [id, payload] : graph.initializers) publish(graph, facts, id, symbols, scope);
      }
      for (ir::ValueId id : pending) publish(graph, facts, id, symbols, scope);
      pending.clear();
      for (const std::string& key : kit->second) {
        auto sit = graph.subgraphs.find(ir::SubgraphKey{node_id, key});
        if (sit == graph.subgraphs.end())
          return std::unexpected(
              InferenceError::op(node.op_type, fmt::format("subgraph attribute `{}` disappeared", key)));
        ir::Graph& body = sit->second;
        // Body inputs and type infos are bound from this node's facts before the body is walked
        // with the current scope at one more level of depth.
        detail::bind_body_inputs(node, key, body, facts, version, symbols);
        auto types = detail::bind_body_type_infos(node, key, body, facts, version);
        VANTRO_TRY_ASSIGN(auto sub, walk(registry, body, opset_imports, strict, scope, types, depth + 1));
        results.emplace(key, std::move(sub));
      }
    }

    // Control-flow nodes are inferred from their subgraph results and skip the registry handler.
    VANTRO_TRY_ASSIGN(const bool handled, detail::infer_control_flow(graph, node, results, facts, symbols, record,
                                                                     pending, version));
    if (handled) continue;

    // Each input slot gets whatever tensor, data and type facts are known; absent optional inputs
    // stay empty.
    std::vector<InferredValue> inputs(node.inputs.size());
    for (std::size_t k = 0; k < node.inputs.size(); ++k) {
      if (!node.inputs[k]) continue;
      const ir::ValueId id = *node.inputs[k];
      if (auto it = facts.tensors.find(id); it != facts.tensors.end()) inputs[k].tensor = it->second;
      if (auto it = facts.data.find(id); it != facts.data.end()) inputs[k].data = it->second;
      if (auto it = facts.types.find(id); it != facts.types.end()) inputs[k].type_info = it->second;
    }
    VANTRO_TRY_ASSIGN(auto outputs, infer_node(registry, node, opset_imports, std::move(inputs), strict, symbols));
    for (std::size_t k = 0; k < node.outputs.size() && k < outputs.size(); ++k) {
      const ir::ValueId id = node.outputs[k];
      if (outputs[k].tensor) facts.tensors[id] = std::move(*outputs[k].tensor);
      // Data with more than kMaxTrackedElements values is dropped, while the tensor fact is kept.
      if (outputs[k].data && outputs[k].data->values.size() <= kMaxTrackedElements)
        facts.data[id] = std::move(*outputs[k].data);
      if (outputs[k].type_info) facts.types[id] = std::move(*outputs[k].type_info);
    }
    if (record) pending.insert(pending.end(), node.outputs.begin(), node.outputs.end());
  }

  // 7. Reconcile graph outputs with their declared shapes.
  for (auto& [id, declared] : declared_outputs) {
    // Outputs with no inferred tensor are left as declared.
    auto it = facts.tensors.find(id);
    if (it == facts.tensors.end()) continue;
    InferenceError error = InferenceError::graph_cycle();
    bool failed = false;
    std::vector<DimExpr> dims = it->second.dims;
    // A rank mismatch fails only in strict mode; otherwise that output keeps its inferred dims.
    if (declared.size() != dims.size()) {
      if (strict) return std::unexpected(InferenceError::rank_conflict(id.index, dims.size(), declared.size()));
      continue;
    }
    for (std::size_t k = 0; k < declared.size(); ++k) {
      const DimExpr d = DimExpr::from_dim(declared[k]);
      auto dc = d.as_constant();
      auto ic = dims[k].as_constant();
      // A declared constant fills an unknown inferred dim. Two different constants fail only in
      // strict mode, and otherwise the inferred value is kept.
      if (dc && !ic)
        dims[k] = d;
      else if (dc && ic && *dc != *ic && strict) {
        error = InferenceError::dim_conflict(id.index, *ic, *dc, k);
        failed = true;
        break;
      }
    }
    if (failed) return std::unexpected(std::move(error));
    it->second.dims = std::move(dims);
  }

  // 8. Write back.
  for (auto& [id, tensor] : facts.tensors) {
    // Every tensor fact overwrites the value's shape and dtype, with dims lowered through the
    // symbol table, and the id is listed in typed_values.
    ir::Value* v = graph.value_opt(id);
    if (!v) continue;
    std::vector<ir::Dim> shape;
    shape.reserve(tensor.dims.size());
    for (const DimExpr& d : tensor.dims) shape.push_back(symbols.lower_dim(d));
    v->shape = std::move(shape);
    v->dtype = tensor.dtype;
    result.typed_values.push_back(id);
  }

  // 9. Symbols into the graph.
  for (SymbolIdValue s : symbols.symbols())
    graph.symbols.try_emplace(SymbolId(s), ir::SymbolInfo::make(SymbolId(s), std::nullopt));
  // try_emplace above keeps any symbol info that already exists, whereas equalities, derivations
  // and opaque symbols are replaced wholesale by this walk's.
  graph.symbol_equalities.clear();
  for (auto [a, b] : symbols.equalities()) graph.symbol_equalities.emplace_back(SymbolId(a), SymbolId(b));
  // Derivations can repeat, so they are sorted and made unique, which also gives a stable order.
  auto derivations = symbols.derivations();
  std::sort(derivations.begin(), derivations.end());
  derivations.erase(std::unique(derivations.begin(), derivations.end()), derivations.end());
  graph.symbol_derivations.clear();
  for (auto [a, b] : derivations) graph.symbol_derivations.emplace_back(SymbolId(a), SymbolId(b));
  graph.opaque_symbols.clear();
  for (SymbolIdValue s : symbols.opaque()) graph.opaque_symbols.emplace_back(s);
  graph.first_inferred_symbol = SymbolId(symbols.first());

  // 10. Result.
  for (const auto& slot : graph.values.slots()) {
    // Every live value slot is counted, and those without a tensor fact are reported as untyped.
    if (!slot) continue;
    ++result.value_count;
    if (!facts.tensors.contains(slot->id)) result.untyped_values.push_back(slot->id);
  }
  result.type_infos = std::move(facts.types);
  result.symbol_count = symbols.symbols().size();
  // Maps each interned expression's symbol back to its expression.
  for (const auto& [expr, id] : symbols.interned()) result.symbol_expressions.emplace(id, expr);
  return result;
}

}  // namespace

std::expected<SubgraphResult, InferenceError> walk_graph(const ShapeInferenceRegistry& registry, ir::Graph& graph,
                                                         const OpsetImports& opset_imports, bool strict,
                                                         const Scope& inherited,
                                                         const std::unordered_map<ir::ValueId, TypeInfo>& initial_types,
                                                         std::size_t depth) {
  // Any failure raised inside walk becomes an InferenceError. Out-of-memory keeps its own kind,
  // and every other failure is reported as an operator error carrying the failure message.
  return vantro::base::guard(
      [](const vantro::base::Failure& f) -> std::unexpected<InferenceError> {
        if (f.kind == vantro::base::Failure::Kind::OutOfMemory) return std::unexpected(InferenceError::out_of_memory());
        return std::unexpected(InferenceError::op("shape inference", std::string(f.what)));
      },
      [&]() { return walk(registry, graph, opset_imports, strict, inherited, initial_types, depth); });
}

std::expected<SubgraphResult, InferenceError> infer_shapes(const ShapeInferenceRegistry& registry, ir::Graph& graph,
                                                           const OpsetImports& opset_imports, bool strict) {
  // The top level starts at depth 0 with no inherited scope or types. outer_symbols matter only to
  // an enclosing graph, so they are cleared.
  auto r = walk_graph(registry, graph, opset_imports, strict, Scope{}, {}, 0);
  if (r) r->outer_symbols.clear();
  return r;
}

std::optional<ShapeData> shape_data_from_initializer(DataType dtype, std::span<const std::uint64_t> dims,
                                                     std::span<const std::uint8_t> bytes) {
  // Only scalars and rank-1 tensors are decoded. A scalar has no dims, counts as one element and
  // keeps an empty shape.
  if (dims.size() > 1) return std::nullopt;
  const std::uint64_t n = dims.empty() ? 1 : dims[0];
  // The element count is capped before the byte size is compared.
  if (n > kMaxTrackedElements) return std::nullopt;
  std::size_t width = 0;
  bool is_float = false, is_signed = false;
  switch (dtype) {
    case DataType::Float32: width = 4; is_float = true; break;
    case DataType::Float64: width = 8; is_float = true; break;
    case DataType::Uint8: case DataType::Bool: width = 1; break;
    case DataType::Int8: width = 1; is_signed = true; break;
    case DataType::Uint16: width = 2; break;
    case DataType::Int16: width = 2; is_signed = true; break;
    case DataType::Int32: width = 4; is_signed = true; break;
    case DataType::Uint32: width = 4; break;
    case DataType::Int64: case DataType::Uint64: width = 8; is_signed = true; break;
    default: return std::nullopt;
  }
  // Too few bytes gives nothing, and any trailing bytes are ignored.
  if (bytes.size() < n * width) return std::nullopt;
  ShapeData d;
  if (!dims.empty()) d.shape.push_back(static_cast<std::int64_t>(n));
  d.dtype = dtype;
  // Float types fill floats and leave values empty.
  if (is_float) d.floats.emplace();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* p = bytes.data() + i * width;
    if (is_float) {
      if (width == 4) {
        float f;
        std::memcpy(&f, p, 4);
        d.floats->push_back(f);
      } else {
        double f;
        std::memcpy(&f, p, 8);
        d.floats->push_back(f);
      }
      continue;
    }
    std::uint64_t raw = 0;
    // Bytes are assembled little-endian whatever the host order.
    for (std::size_t b = 0; b < width; ++b) raw |= static_cast<std::uint64_t>(p[b]) << (8 * b);
    std::int64_t value;
    // Sign extension for narrow signed types: for Int16, raw 0xFFFE with sign bit 0x8000 gives
    // 0x7FFE - 0x8000 = -2.
    if (is_signed && width < 8) {
      const std::uint64_t sign = 1ull << (8 * width - 1);
      value = static_cast<std::int64_t>((raw ^ sign) - sign);
    } else {
      value = static_cast<std::int64_t>(raw);
    }
    d.values.push_back(DimExpr::constant(value));
  }
  return d;
}

// Only inline tensor data is decoded; a payload without it gives nothing.
std::optional<ShapeData> shape_data_from_payload(const ir::InitializerPayload& payload) {
  const ir::TensorData* t = payload.inline_data();
  if (!t) return std::nullopt;
  return shape_data_from_initializer(t->dtype, t->dims, t->bytes);
}

}  // namespace orvik::shape
