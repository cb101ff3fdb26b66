/*
 * Applies right-aligned broadcasting to symbolic dimensions and merges two types that describe one
 * value. broadcast_shapes lines up two shapes from the right, pads the shorter one with 1 and
 * resolves each column through broadcast_dim, which may issue symbols and record equalities or
 * derivations in the shared SymbolTable. The HandlerContext overloads only pass on the node's
 * table, strict flag and op type. merge_type_info walks two container types in step and ends in
 * merge_tensor_types, which keeps the dimensions that agree and gives each one that differs a
 * fresh symbol.
 */
#include "orvik/shape/broadcast.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vantro/base/try.hpp"

namespace orvik::shape {

std::expected<DimExpr, InferenceError> broadcast_dim(SymbolTable& symbols, bool strict, std::string_view op,
                                                     const DimExpr& a, const DimExpr& b) {
  // A 1 on either side yields the other side unchanged, so 1 against N gives N and 1 against 1
  // gives 1.
  if (a.is_constant_value(1)) return b;
  if (b.is_constant_value(1)) return a;
  if (a == b) return a;
  auto ca = a.as_constant();
  auto cb = b.as_constant();
  // When a is symbolic and b is a known extent other than 1, the known extent wins, because a
  // would have to equal it for the broadcast to be valid.
  if (!ca) {
    if (cb) return b;
    auto x = a.as_symbol();
    auto y = b.as_symbol();
    // Two plain symbols are treated as equal when at least one was issued by inference, and the
    // lower id is kept. Two model-named symbols, or any composite such as 2*N, instead get a new
    // symbol.
    if (x && y && (*x >= kFirstInferenceSymbol || *y >= kFirstInferenceSymbol)) {
      symbols.record_equality(*x, *y);
      return DimExpr::symbol(std::min(*x, *y));
    }
    // The new symbol is recorded as derived from each distinct symbol of both sides. For a = 2*N
    // and b = M, z gets the derivations z<-N and z<-M.
    const SymbolId z = symbols.fresh_id();
    std::vector<SymbolIdValue> seen;
    for (const DimExpr* e : {&a, &b})
      for (SymbolIdValue s : e->symbols())
        if (s != z.index && std::find(seen.begin(), seen.end(), s) == seen.end()) {
          seen.push_back(s);
          symbols.add_derivation(z.index, s);
        }
    return DimExpr::symbol(z.index);
  }
  // Both sides are different known extents and neither is 1, for example 3 and 4. Strict mode
  // reports this as an Op error; otherwise the result becomes an unknown symbol.
  if (cb) {
    if (strict) return std::unexpected(InferenceError::op(std::string(op), fmt::format("incompatible broadcast dims {} and {}", *ca, *cb)));
    return symbols.fresh_dim();
  }
  // Here a is known and b is symbolic, so the known extent a is kept, mirroring the case above.
  return a;
}

std::expected<std::vector<DimExpr>, InferenceError> broadcast_shapes(SymbolTable& symbols, bool strict,
                                                                     std::string_view op,
                                                                     const std::vector<DimExpr>& a,
                                                                     const std::vector<DimExpr>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  std::vector<DimExpr> out;
  out.reserve(n);
  const DimExpr one = DimExpr::constant(1);
  for (std::size_t k = 0; k < n; ++k) {
    // Missing leading dimensions read as 1. For a = [2,3,4] and b = [4], n = 3; at k = 0 and k = 1
    // b gives 1, and at k = 2 it gives b[0] = 4.
    const DimExpr& da = k + a.size() >= n ? a[k + a.size() - n] : one;
    const DimExpr& db = k + b.size() >= n ? b[k + b.size() - n] : one;
    VANTRO_TRY_ASSIGN(auto d, broadcast_dim(symbols, strict, op, da, db));
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<DimExpr, InferenceError> broadcast_dim(HandlerContext& ctx, const DimExpr& a, const DimExpr& b) {
  return broadcast_dim(ctx.symbols, ctx.strict, ctx.node.op_type, a, b);
}

std::expected<std::vector<DimExpr>, InferenceError> broadcast_shapes(HandlerContext& ctx,
                                                                     const std::vector<DimExpr>& a,
                                                                     const std::vector<DimExpr>& b) {
  return broadcast_shapes(ctx.symbols, ctx.strict, ctx.node.op_type, a, b);
}

std::expected<TensorType, InferenceError> merge_tensor_types(SymbolTable& symbols, std::string_view op,
                                                             const TensorType& a, const TensorType& b) {
  // A dtype mismatch is always an error. Any rank disagreement or unknown rank only drops the
  // shape.
  if (a.dtype != b.dtype)
    return std::unexpected(InferenceError::op(
        std::string(op), fmt::format("sequence elements must share a dtype, found {} and {}", a.dtype, b.dtype)));
  TensorType out{a.dtype, std::nullopt};
  if (!a.shape || !b.shape || a.shape->size() != b.shape->size()) return out;
  std::vector<DimExpr> dims;
  dims.reserve(a.shape->size());
  for (std::size_t k = 0; k < a.shape->size(); ++k)
    dims.push_back((*a.shape)[k] == (*b.shape)[k] ? (*a.shape)[k] : symbols.fresh_dim());
  out.shape = std::move(dims);
  return out;
}

namespace {

constexpr int kMaxTypeNesting = 64;

std::expected<TypeInfo, InferenceError> merge_nested(SymbolTable& symbols, std::string_view op, const TypeInfo& a,
                                                     const TypeInfo& b, int depth) {
  // Depth counts container levels from 0, so a nesting deeper than 64 fails instead of recursing
  // without bound.
  if (depth > kMaxTypeNesting)
    return std::unexpected(InferenceError::op(std::string(op), "container types are nested too deeply"));
  auto disagree = [&] {
    return std::unexpected(
        InferenceError::op(std::string(op), fmt::format("container types disagree: {} vs {}", a.debug(), b.debug())));
  };
  // Both sides must hold the same container kind. After this check, the b accessors used below
  // cannot return null.
  if (a.kind.index() != b.kind.index()) return disagree();
  if (auto* s = a.as_sequence()) {
    VANTRO_TRY_ASSIGN(auto inner, merge_nested(symbols, op, *s->element, *b.as_sequence()->element, depth + 1));
    return TypeInfo::sequence(std::move(inner));
  }
  if (auto* o = a.as_optional()) {
    VANTRO_TRY_ASSIGN(auto inner, merge_nested(symbols, op, *o->inner, *b.as_optional()->inner, depth + 1));
    return TypeInfo::optional(std::move(inner));
  }
  if (auto* m = a.as_map()) {
    const MapType& mb = *b.as_map();
    // Maps must also share their key dtype before their value types are merged.
    if (m->key != mb.key) return disagree();
    VANTRO_TRY_ASSIGN(auto inner, merge_nested(symbols, op, *m->value, *mb.value, depth + 1));
    return TypeInfo::map(m->key, std::move(inner));
  }
  VANTRO_TRY_ASSIGN(auto t, merge_tensor_types(symbols, op, *a.as_tensor(), *b.as_tensor()));
  return TypeInfo::tensor(std::move(t));
}

}  // namespace

std::expected<TypeInfo, InferenceError> merge_type_info(SymbolTable& symbols, std::string_view op, const TypeInfo& a,
                                                        const TypeInfo& b) {
  return merge_nested(symbols, op, a, b, 0);
}

}  // namespace orvik::shape
