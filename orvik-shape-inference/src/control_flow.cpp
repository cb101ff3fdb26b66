// If, Loop, Scan and SequenceMap: binding body inputs, moving symbols across graph levels, and
// typing the node's outputs from its subgraph results.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "orvik/shape/broadcast.hpp"
#include "walk_state.hpp"
#include "vantro/base/try.hpp"

namespace orvik::shape::detail {
namespace {

using SymbolMap = std::unordered_map<SymbolIdValue, SymbolIdValue>;

// The four outcomes for one control-flow output: a container TypeInfo, a fully ranked tensor, an
// element type with no shape, or nothing known.
struct Ranked {
  RankedTensor tensor;
};
struct DtypeOnly {
  DataType dtype;
};
struct Unknown {};
using ControlFlowOutput = std::variant<TypeInfo, Ranked, DtypeOnly, Unknown>;

const std::vector<std::int64_t>* attr_ints(const ir::Node& node, std::string_view name) {
  const ir::Attribute* a = node.attribute(name);
  return a ? a->as_ints() : nullptr;
}

const std::int64_t* attr_int(const ir::Node& node, std::string_view name) {
  const ir::Attribute* a = node.attribute(name);
  return a ? a->as_int() : nullptr;
}

// Returns nothing when the attribute is absent, negative or larger than the body's input count.
// This lets callers compute the state count as body inputs minus the result without underflow.
std::optional<std::size_t> valid_num_scan_inputs(const ir::Node& node, std::size_t body_inputs) {
  const std::int64_t* m = attr_int(node, "num_scan_inputs");
  if (!m || *m < 0 || static_cast<std::uint64_t>(*m) > body_inputs) return std::nullopt;
  return static_cast<std::size_t>(*m);
}

// Null when the position is past the node's inputs, holds an omitted input, or has no ranked
// tensor fact in the parent.
const RankedTensor* usable_input(const ir::Node& node, std::size_t i, const Facts& parent) {
  if (i >= node.inputs.size() || !node.inputs[i]) return nullptr;
  auto it = parent.tensors.find(*node.inputs[i]);
  return it == parent.tensors.end() ? nullptr : &it->second;
}

const TypeInfo* input_type(const ir::Node& node, std::size_t i, const Facts& parent) {
  if (i >= node.inputs.size() || !node.inputs[i]) return nullptr;
  auto it = parent.types.find(*node.inputs[i]);
  return it == parent.types.end() ? nullptr : &it->second;
}

// Writes a body input's type directly into the body graph and clears its unknown flags, so the
// body walk starts from it as a declared type. An id with no value is ignored.
void set_value_type(ir::Graph& body, ir::ValueId id, DataType dtype, std::vector<ir::Dim> dims) {
  ir::Value* v = body.value_opt(id);
  if (!v) return;
  v->dtype = dtype;
  v->shape = std::move(dims);
  body.clear_unknown_dtype(id);
  body.clear_unknown_shape(id);
}

std::vector<ir::Dim> lower_all(const std::vector<DimExpr>& dims, SymbolTable& symbols) {
  std::vector<ir::Dim> out;
  out.reserve(dims.size());
  for (const DimExpr& d : dims) out.push_back(symbols.lower_dim(d));
  return out;
}

// Rebuilds the container structure and applies f to each dimension of the innermost tensor; an
// unknown rank stays unknown. Anything that is not a tensor, sequence or optional is handled as a
// map.
template <class F>
TypeInfo map_dims(const TypeInfo& t, F&& f) {
  if (auto* x = t.as_tensor()) {
    TensorType out{x->dtype, std::nullopt};
    if (x->shape) {
      out.shape.emplace();
      for (const DimExpr& d : *x->shape) out.shape->push_back(f(d));
    }
    return TypeInfo::tensor(std::move(out));
  }
  if (auto* s = t.as_sequence()) return TypeInfo::sequence(map_dims(*s->element, f));
  if (auto* o = t.as_optional()) return TypeInfo::optional(map_dims(*o->inner, f));
  const MapType& m = *t.as_map();
  return TypeInfo::map(m.key, map_dims(*m.value, f));
}

// Translates an enclosing graph's dimension into the subgraph's symbol table. Constants pass
// through, and an overflowed or composite dimension becomes an unrelated fresh symbol. Each outer
// plain symbol gets exactly one sub symbol: importing outer symbol 7 twice returns the same id
// both times. outer_symbols keeps the reverse mapping so export_dim can translate back.
DimExpr import_dim(const DimExpr& e, SymbolTable& sub, SymbolMap& outer_to_sub, SymbolMap& outer_symbols) {
  if (e.overflow()) return sub.fresh_dim();
  if (e.terms().empty() || e.is_constant()) return e;
  if (auto s = e.as_symbol()) {
    if (auto it = outer_to_sub.find(*s); it != outer_to_sub.end()) return DimExpr::symbol(it->second);
    const SymbolIdValue fresh = sub.fresh_id().index;
    outer_to_sub[*s] = fresh;
    outer_symbols[fresh] = *s;
    return DimExpr::symbol(fresh);
  }
  return sub.fresh_dim();
}

TypeInfo import_type_info(const TypeInfo& t, SymbolTable& sub, SymbolMap& outer_to_sub, SymbolMap& outer_symbols) {
  return map_dims(t, [&](const DimExpr& d) { return import_dim(d, sub, outer_to_sub, outer_symbols); });
}

// Only sub symbols recorded as imported map back to their outer symbol. Body-local symbols and
// composites get a fresh parent symbol, because the parent cannot name them.
DimExpr export_dim(const DimExpr& e, const SymbolMap& outer_symbols, SymbolTable& parent) {
  if (e.overflow()) return parent.fresh_dim();
  if (e.terms().empty() || e.is_constant()) return e;
  if (auto s = e.as_symbol())
    if (auto it = outer_symbols.find(*s); it != outer_symbols.end()) return DimExpr::symbol(it->second);
  return parent.fresh_dim();
}

TypeInfo export_type_info(const TypeInfo& t, const SymbolMap& outer_symbols, SymbolTable& parent) {
  return map_dims(t, [&](const DimExpr& d) { return export_dim(d, outer_symbols, parent); });
}

// Collects the symbols in the body's input shapes. bind_body_inputs lowers these through the
// parent's table, so these ids are already valid in the parent.
std::unordered_set<SymbolIdValue> body_input_symbols(const ir::Graph& body) {
  std::unordered_set<SymbolIdValue> out;
  for (ir::ValueId id : body.inputs)
    if (const ir::Value* v = body.value_opt(id))
      for (const ir::Dim& d : v->shape)
        if (d.is_symbolic()) out.insert(d.symbol().index);
  return out;
}

// Negative known extents and any symbol that does not come from a body input are replaced by fresh
// parent symbols.
DimExpr body_dim_to_outer(ir::Dim d, const std::unordered_set<SymbolIdValue>& inputs, SymbolTable& parent) {
  if (d.is_known()) return d.extent() >= 0 ? DimExpr::constant(d.extent()) : parent.fresh_dim();
  if (inputs.contains(d.symbol().index)) return DimExpr::symbol(d.symbol().index);
  return parent.fresh_dim();
}

// Ranked only for values the body walk typed; a value with only a known dtype gives DtypeOnly.
ControlFlowOutput body_output_type(const ir::Graph& body, const std::unordered_set<ir::ValueId>& typed, ir::ValueId v,
                                   const std::unordered_set<SymbolIdValue>& inputs, SymbolTable& parent) {
  const ir::Value* value = body.value_opt(v);
  if (value && typed.contains(v)) {
    RankedTensor t;
    t.dtype = value->dtype;
    for (const ir::Dim& d : value->shape) t.dims.push_back(body_dim_to_outer(d, inputs, parent));
    return Ranked{std::move(t)};
  }
  if (value && body.has_known_dtype(v)) return DtypeOnly{value->dtype};
  return Unknown{};
}

// When every extent is a known non-negative constant and checked_storage_bytes_for yields nothing
// for them, only the dtype is kept. Shapes with a symbolic or negative extent stay ranked.
ControlFlowOutput ranked_output(RankedTensor t) {
  std::vector<std::uint64_t> extents;
  for (const DimExpr& d : t.dims) {
    auto c = d.as_constant();
    if (!c || *c < 0) return Ranked{std::move(t)};
    extents.push_back(static_cast<std::uint64_t>(*c));
  }
  if (!ir::checked_storage_bytes_for(t.dtype, extents)) return DtypeOnly{t.dtype};
  return Ranked{std::move(t)};
}

// Identical known extents are kept, and two branch symbols are kept when both were imported from
// the same outer symbol. Anything else, such as 3 against 4 or two branch-local symbols, becomes a
// fresh symbol.
DimExpr merge_branch_dims(ir::Dim a, ir::Dim b, const SymbolMap& then_outer, const SymbolMap& else_outer,
                          SymbolTable& parent) {
  if (a.is_known() && b.is_known() && a.extent() == b.extent() && a.extent() >= 0)
    return DimExpr::constant(a.extent());
  if (a.is_symbolic() && b.is_symbolic()) {
    auto ia = then_outer.find(a.symbol().index);
    auto ib = else_outer.find(b.symbol().index);
    if (ia != then_outer.end() && ib != else_outer.end() && ia->second == ib->second)
      return DimExpr::symbol(ia->second);
  }
  return parent.fresh_dim();
}

std::expected<std::vector<ControlFlowOutput>, InferenceError> infer_if(const ir::Graph& parent, const ir::Node& node,
                                                                      const SubgraphResults& results,
                                                                      SymbolTable& symbols) {
  std::vector<ControlFlowOutput> outs;
  auto tg = parent.subgraphs.find(ir::SubgraphKey{node.id, "then_branch"});
  auto eg = parent.subgraphs.find(ir::SubgraphKey{node.id, "else_branch"});
  auto tr = results.find("then_branch");
  auto er = results.find("else_branch");
  // Without both branch graphs and both walk results, no output is typed.
  if (tg == parent.subgraphs.end() || eg == parent.subgraphs.end() || tr == results.end() || er == results.end())
    return outs;
  const ir::Graph& then_g = tg->second;
  const ir::Graph& else_g = eg->second;
  const SubgraphResult& then_r = tr->second;
  const SubgraphResult& else_r = er->second;
  // Only positions present in both branches and in the node's outputs are typed.
  const std::size_t n = std::min({then_g.outputs.size(), else_g.outputs.size(), node.outputs.size()});
  const std::unordered_set<ir::ValueId> then_typed(then_r.typed_values.begin(), then_r.typed_values.end());
  const std::unordered_set<ir::ValueId> else_typed(else_r.typed_values.begin(), else_r.typed_values.end());
  for (std::size_t i = 0; i < n; ++i) {
    const ir::ValueId t = then_g.outputs[i], e = else_g.outputs[i];
    auto ct = then_r.type_infos.find(t);
    auto ce = else_r.type_infos.find(e);
    const bool has_t = ct != then_r.type_infos.end(), has_e = ce != else_r.type_infos.end();
    // A container output in one branch and a tensor output in the other is an error, not an
    // unknown.
    if (has_t != has_e)
      return std::unexpected(
          InferenceError::op("If", "one branch produces a container output while the other produces a tensor"));
    if (has_t) {
      VANTRO_TRY_ASSIGN(auto merged, merge_type_info(symbols, "If", ct->second, ce->second));
      // The merged container type is exported with the then branch's symbol map.
      outs.emplace_back(export_type_info(merged, then_r.outer_symbols, symbols));
      continue;
    }
    const ir::Value* tv = then_g.value_opt(t);
    const ir::Value* ev = else_g.value_opt(e);
    if (!tv || !ev || !then_typed.contains(t) || !else_typed.contains(e)) {
      outs.emplace_back(Unknown{});
      continue;
    }
    if (tv->dtype != ev->dtype)
      return std::unexpected(InferenceError::op(
          "If", fmt::format("branch output element types differ: {} != {}", tv->dtype, ev->dtype)));
    // Equal dtypes with different ranks keep the element type but drop the shape.
    if (tv->shape.size() != ev->shape.size()) {
      outs.emplace_back(DtypeOnly{tv->dtype});
      continue;
    }
    RankedTensor r;
    r.dtype = tv->dtype;
    for (std::size_t k = 0; k < tv->shape.size(); ++k)
      r.dims.push_back(merge_branch_dims(tv->shape[k], ev->shape[k], then_r.outer_symbols, else_r.outer_symbols, symbols));
    outs.emplace_back(Ranked{std::move(r)});
  }
  return outs;
}

std::vector<ControlFlowOutput> infer_loop(const ir::Graph& parent, const ir::Node& node,
                                          const SubgraphResults& results, SymbolTable& symbols) {
  std::vector<ControlFlowOutput> outs;
  auto bg = parent.subgraphs.find(ir::SubgraphKey{node.id, "body"});
  auto br = results.find("body");
  if (bg == parent.subgraphs.end() || br == results.end()) return outs;
  const ir::Graph& body = bg->second;
  const SubgraphResult& r = br->second;
  // Body inputs are the iteration number, the condition, then the carried values. Body outputs are
  // the condition, then the carried values, then scan outputs, so node output k reads body output
  // k + 1.
  const std::size_t carried = body.inputs.size() >= 2 ? body.inputs.size() - 2 : 0;
  // One trip-count symbol is shared by every scan output of this node, so all of them agree on
  // their leading dimension.
  const DimExpr trips = symbols.fresh_dim();
  const auto inputs = body_input_symbols(body);
  const std::unordered_set<ir::ValueId> typed(r.typed_values.begin(), r.typed_values.end());
  for (std::size_t k = 0; k < node.outputs.size(); ++k) {
    if (k + 1 >= body.outputs.size()) {
      outs.emplace_back(Unknown{});
      continue;
    }
    const ir::ValueId b = body.outputs[k + 1];
    // Only carried values can keep a container type from the body.
    if (k < carried)
      if (auto it = r.type_infos.find(b); it != r.type_infos.end()) {
        outs.emplace_back(export_type_info(it->second, r.outer_symbols, symbols));
        continue;
      }
    ControlFlowOutput o = body_output_type(body, typed, b, inputs, symbols);
    if (auto* rk = std::get_if<Ranked>(&o)) {
      // A scan output stacks one result per iteration, so the trip count is prepended. With 4 body
      // inputs, carried is 2, and node output 2 of body shape [C] becomes [trips, C].
      if (k >= carried) rk->tensor.dims.insert(rk->tensor.dims.begin(), trips);
      o = ranked_output(std::move(rk->tensor));
    }
    outs.push_back(std::move(o));
  }
  return outs;
}

std::vector<ControlFlowOutput> infer_scan(const ir::Graph& parent, const ir::Node& node,
                                          const SubgraphResults& results, const Facts& facts, SymbolTable& symbols) {
  std::vector<ControlFlowOutput> outs;
  auto bg = parent.subgraphs.find(ir::SubgraphKey{node.id, "body"});
  auto br = results.find("body");
  if (bg == parent.subgraphs.end() || br == results.end()) return outs;
  const ir::Graph& body = bg->second;
  const SubgraphResult& r = br->second;
  const std::size_t n = body.inputs.size();
  // An invalid num_scan_inputs leaves every output untyped.
  auto m = valid_num_scan_inputs(node, n);
  if (!m) return outs;
  const std::size_t states = n - *m;
  std::optional<DimExpr> length;
  // The scan length is read from the first scan input, which is node input number states, at
  // scan_input_axes[0] or axis 0. A negative axis counts from the end, and an unusable axis leaves
  // a fresh symbol.
  if (const RankedTensor* first = usable_input(node, states, facts)) {
    std::int64_t axis = 0;
    if (auto* axes = attr_ints(node, "scan_input_axes"); axes && !axes->empty()) axis = (*axes)[0];
    const auto rank = static_cast<std::int64_t>(first->dims.size());
    if (axis < 0) axis += rank;
    if (axis >= 0 && axis < rank) length = first->dims[static_cast<std::size_t>(axis)];
  }
  if (!length) length = symbols.fresh_dim();
  const auto* out_axes = attr_ints(node, "scan_output_axes");
  const auto inputs = body_input_symbols(body);
  const std::unordered_set<ir::ValueId> typed(r.typed_values.begin(), r.typed_values.end());
  for (std::size_t k = 0; k < node.outputs.size(); ++k) {
    if (k >= body.outputs.size()) {
      outs.emplace_back(Unknown{});
      continue;
    }
    const ir::ValueId b = body.outputs[k];
    // As in Loop, only state outputs keep a container type from the body.
    if (k < states)
      if (auto it = r.type_infos.find(b); it != r.type_infos.end()) {
        outs.emplace_back(export_type_info(it->second, r.outer_symbols, symbols));
        continue;
      }
    ControlFlowOutput o = body_output_type(body, typed, b, inputs, symbols);
    if (auto* rk = std::get_if<Ranked>(&o)) {
      if (k >= states) {
        const auto rank = static_cast<std::int64_t>(rk->tensor.dims.size());
        std::int64_t pos = 0;
        if (out_axes && out_axes->size() > k - states) pos = (*out_axes)[k - states];
        // The insert position may be rank, which appends. A negative position counts from rank +
        // 1, so -1 on a rank-2 output gives 2. Out-of-range values fall back to 0.
        if (pos < 0) pos += rank + 1;
        if (pos < 0 || pos > rank) pos = 0;
        rk->tensor.dims.insert(rk->tensor.dims.begin() + pos, *length);
      }
      o = ranked_output(std::move(rk->tensor));
    }
    outs.push_back(std::move(o));
  }
  return outs;
}

std::vector<ControlFlowOutput> infer_sequence_map(const ir::Graph& parent, const ir::Node& node,
                                                  const SubgraphResults& results, SymbolTable& symbols) {
  std::vector<ControlFlowOutput> outs;
  auto bg = parent.subgraphs.find(ir::SubgraphKey{node.id, "body"});
  auto br = results.find("body");
  if (bg == parent.subgraphs.end() || br == results.end()) return outs;
  const ir::Graph& body = bg->second;
  const SubgraphResult& r = br->second;
  const auto inputs = body_input_symbols(body);
  const std::unordered_set<ir::ValueId> typed(r.typed_values.begin(), r.typed_values.end());
  for (std::size_t k = 0; k < node.outputs.size(); ++k) {
    if (k >= body.outputs.size()) {
      outs.emplace_back(Unknown{});
      continue;
    }
    const ir::ValueId b = body.outputs[k];
    // Every output is a sequence of what one body run produces. A body container type is wrapped
    // as it is, and ranked or dtype-only tensors become sequences of tensors.
    if (auto it = r.type_infos.find(b); it != r.type_infos.end()) {
      outs.emplace_back(TypeInfo::sequence(export_type_info(it->second, r.outer_symbols, symbols)));
      continue;
    }
    ControlFlowOutput o = body_output_type(body, typed, b, inputs, symbols);
    if (auto* rk = std::get_if<Ranked>(&o))
      outs.emplace_back(TypeInfo::sequence(TypeInfo::tensor(TensorType{rk->tensor.dtype, std::move(rk->tensor.dims)})));
    else if (auto* d = std::get_if<DtypeOnly>(&o))
      outs.emplace_back(TypeInfo::sequence(TypeInfo::tensor(TensorType{d->dtype, std::nullopt})));
    else
      outs.emplace_back(Unknown{});
  }
  return outs;
}

}  // namespace

// Only the default domain, written as an empty string, is handled, and Scan only from version 9.
bool is_control_flow(const ir::Node& node, std::int64_t version) {
  if (!node.domain.empty()) return false;
  return node.op_type == "If" || node.op_type == "Loop" || (node.op_type == "Scan" && version >= 9) ||
         node.op_type == "SequenceMap";
}

// Returns one past the largest symbol found in tensor shapes inside the given types, or 0 when
// there are none. UINT32_MAX is returned as it is so the result cannot wrap to 0.
std::uint32_t max_type_info_symbol(const std::unordered_map<ir::ValueId, TypeInfo>& types) {
  std::uint32_t best = 0;
  for (const auto& [id, t] : types) {
    const TypeInfo* cur = &t;
    // Descends through containers to the innermost tensor, stopping after 256 levels. If that
    // limit is reached on something that is not a tensor, the type is skipped below.
    for (int depth = 0; depth < 256 && !cur->as_tensor(); ++depth) {
      if (auto* s = cur->as_sequence()) cur = &*s->element;
      else if (auto* o = cur->as_optional()) cur = &*o->inner;
      else cur = &*cur->as_map()->value;
    }
    const TensorType* tt = cur->as_tensor();
    if (!tt || !tt->shape) continue;
    for (const DimExpr& d : *tt->shape)
      for (SymbolIdValue s : d.symbols()) best = std::max(best, s == UINT32_MAX ? s : s + 1);
  }
  return best;
}

// Imports the tensor dimensions, data values and type of one value through the same maps, so a
// symbol shared among them remains shared in the subgraph.
InferredValue import_inferred_value(const InferredValue& v, SymbolTable& sub, SymbolMap& outer_to_sub,
                                    SymbolMap& outer_symbols) {
  InferredValue out;
  auto imp = [&](const DimExpr& d) { return import_dim(d, sub, outer_to_sub, outer_symbols); };
  if (v.tensor) {
    RankedTensor t{{}, v.tensor->dtype};
    for (const DimExpr& d : v.tensor->dims) t.dims.push_back(imp(d));
    out.tensor = std::move(t);
  }
  if (v.data) {
    ShapeData d = *v.data;
    for (DimExpr& e : d.values) e = imp(e);
    out.data = std::move(d);
  }
  if (v.type_info) out.type_info = import_type_info(*v.type_info, sub, outer_to_sub, outer_symbols);
  return out;
}

// Types a body's inputs from the node's inputs before the body is walked; If branches take no
// inputs and are skipped.
void bind_body_inputs(const ir::Node& node, std::string_view key, ir::Graph& body, const Facts& parent,
                      std::int64_t version, SymbolTable& parent_symbols) {
  if (key != "body" || !is_control_flow(node, version) || node.op_type == "If") return;
  const std::size_t n = body.inputs.size();
  auto bind_from = [&](std::size_t body_index, const RankedTensor& t) {
    set_value_type(body, body.inputs[body_index], t.dtype, lower_all(t.dims, parent_symbols));
  };
  if (node.op_type == "Loop") {
    // The Loop iteration number is an int64 scalar and its condition a bool scalar. Carried inputs
    // line up by position, because node inputs 0 and 1 are the trip limit and the condition.
    if (n > 0) set_value_type(body, body.inputs[0], DataType::Int64, {});
    if (n > 1) set_value_type(body, body.inputs[1], DataType::Bool, {});
    for (std::size_t i = 0; i + 2 < n; ++i)
      if (const RankedTensor* t = usable_input(node, i + 2, parent)) bind_from(i + 2, *t);
    return;
  }
  if (node.op_type == "Scan") {
    auto m = valid_num_scan_inputs(node, n);
    if (!m) return;
    for (std::size_t i = 0; i < n - *m; ++i)
      if (const RankedTensor* t = usable_input(node, i, parent)) bind_from(i, *t);
    const auto* axes = attr_ints(node, "scan_input_axes");
    for (std::size_t i = 0; i < *m; ++i) {
      const std::size_t k = n - *m + i;
      const RankedTensor* t = usable_input(node, k, parent);
      if (!t) continue;
      // Each scan input uses its own entry of scan_input_axes, with 0 as the default. The body
      // sees one slice, so that axis is removed: [T, B, C] with axis 0 binds [B, C].
      std::int64_t axis = axes && axes->size() > i ? (*axes)[i] : 0;
      const auto rank = static_cast<std::int64_t>(t->dims.size());
      if (axis < 0) axis += rank;
      if (axis < 0 || axis >= rank) continue;
      RankedTensor slice = *t;
      slice.dims.erase(slice.dims.begin() + axis);
      bind_from(k, slice);
    }
    return;
  }
  // SequenceMap
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= node.inputs.size() || !node.inputs[i]) continue;
    if (const TypeInfo* ti = input_type(node, i, parent)) {
      // A sequence input whose element has a known shape binds the element tensor. Otherwise a
      // plain ranked tensor input is bound as it is.
      if (auto* s = ti->as_sequence()) {
        if (auto* et = s->element->as_tensor(); et && et->shape) {
          bind_from(i, RankedTensor{*et->shape, et->dtype});
          continue;
        }
      }
    }
    if (const RankedTensor* t = usable_input(node, i, parent)) bind_from(i, *t);
  }
}

// Gives body inputs container types: Loop carried values, Scan states, and, for SequenceMap, the
// element type of a sequence whose elements are themselves containers.
std::unordered_map<ir::ValueId, TypeInfo> bind_body_type_infos(const ir::Node& node, std::string_view key,
                                                               const ir::Graph& body, const Facts& parent,
                                                               std::int64_t version) {
  std::unordered_map<ir::ValueId, TypeInfo> out;
  if (key != "body" || !is_control_flow(node, version) || node.op_type == "If") return out;
  const std::size_t n = body.inputs.size();
  if (node.op_type == "Loop") {
    for (std::size_t i = 0; i + 2 < n; ++i)
      if (const TypeInfo* t = input_type(node, i + 2, parent)) out[body.inputs[i + 2]] = *t;
  } else if (node.op_type == "Scan") {
    if (auto m = valid_num_scan_inputs(node, n))
      for (std::size_t i = 0; i < n - *m; ++i)
        if (const TypeInfo* t = input_type(node, i, parent)) out[body.inputs[i]] = *t;
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if (const TypeInfo* t = input_type(node, i, parent))
        if (auto* s = t->as_sequence(); s && !s->element->as_tensor()) out[body.inputs[i]] = *s->element;
  }
  return out;
}

std::expected<bool, InferenceError> infer_control_flow(ir::Graph& parent, const ir::Node& node,
                                                       const SubgraphResults& results, Facts& facts,
                                                       SymbolTable& symbols, bool record,
                                                       std::vector<ir::ValueId>& pending, std::int64_t version) {
  // Returns false for any other node so the caller can dispatch it normally; otherwise it returns
  // true or the If error.
  if (!is_control_flow(node, version)) return false;
  std::vector<ControlFlowOutput> outs;
  if (node.op_type == "If") {
    VANTRO_TRY_ASSIGN(auto r, infer_if(parent, node, results, symbols));
    outs = std::move(r);
  } else if (node.op_type == "Loop") {
    outs = infer_loop(parent, node, results, symbols);
  } else if (node.op_type == "Scan") {
    outs = infer_scan(parent, node, results, facts, symbols);
  } else {
    outs = infer_sequence_map(parent, node, results, symbols);
  }
  for (std::size_t k = 0; k < outs.size() && k < node.outputs.size(); ++k) {
    const ir::ValueId id = node.outputs[k];
    // A ranked result replaces only the tensor fact. A container result removes the tensor and
    // data facts. A dtype-only result writes the dtype to the graph and marks the shape unknown.
    // Unknown results, and outputs past the end of outs, keep whatever facts they had.
    if (auto* r = std::get_if<Ranked>(&outs[k])) {
      facts.tensors[id] = std::move(r->tensor);
    } else if (auto* c = std::get_if<TypeInfo>(&outs[k])) {
      facts.tensors.erase(id);
      facts.data.erase(id);
      facts.types[id] = std::move(*c);
    } else if (auto* d = std::get_if<DtypeOnly>(&outs[k])) {
      facts.tensors.erase(id);
      facts.data.erase(id);
      if (ir::Value* v = parent.value_opt(id)) {
        v->dtype = d->dtype;
        parent.clear_unknown_dtype(id);
        parent.mark_shape_unknown(id);
      }
    }
  }
  // When recording, every node output is queued, whatever was inferred for it.
  if (record) pending.insert(pending.end(), node.outputs.begin(), node.outputs.end());
  return true;
}

}  // namespace orvik::shape::detail
