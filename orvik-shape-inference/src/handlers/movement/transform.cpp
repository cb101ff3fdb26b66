// Reshape, Flatten, Transpose, Squeeze and Unsqueeze.
#include <algorithm>

#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Needs the values of the target shape from input 1. -1 leaves a placeholder. 0 copies the input
// dimension at the same index unless allowzero is set. Any other entry is used as is. known
// accumulates the product of every non -1 entry, and the -1 is resolved as total/known.
Status infer_reshape(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const bool allowzero = flag(ctx, "allowzero");
  // Checks the input count before ctx.data so a one-input node simply yields no output.
  const ShapeData* target = ctx.inputs.size() > 1 ? ctx.data(1) : nullptr;
  if (!target) return {};
  const std::vector<DimExpr>& t = target->values;
  const DimExpr total = DimExpr::product(x->dims);
  DimExpr known = DimExpr::constant(1);
  std::vector<DimExpr> out;
  std::size_t minus_count = 0, minus_pos = 0;
  bool has_zero = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const DimExpr& e = t[i];
    auto c = e.as_constant();
    // Recorded regardless of allowzero; used only for the allowzero conflict check after the loop.
    if (c && *c == 0) has_zero = true;
    if (c && *c == -1) {
      ++minus_count;
      minus_pos = i;
      out.push_back(DimExpr::constant(1));
    } else if (c && *c < -1) {
      return op_error("Reshape", fmt::format("target dimension {} is invalid", *c));
    } else if (c && *c == 0 && !allowzero) {
      if (i >= x->dims.size())
        return op_error("Reshape", fmt::format("0 at target index {} has no corresponding input dimension", i));
      out.push_back(x->dims[i]);
      known = DimExpr::mul(known, x->dims[i]);
    } else {
      out.push_back(e);
      known = DimExpr::mul(known, e);
    }
  }
  if (minus_count > 1) return op_error("Reshape", fmt::format("at most one dimension may be -1, found {}", minus_count));
  if (allowzero && minus_count == 1 && has_zero)
    return op_error("Reshape", "allowzero=1 does not permit 0 and -1 in the same target shape");
  if (minus_count == 1) {
    if (known.is_constant_value(0))
      return op_error("Reshape", "cannot infer -1 dimension when the remaining target product is zero");
    // An exact symbolic quotient is used when available. A failed division is an error only when
    // both products are constant; otherwise the dimension becomes fresh.
    auto q = DimExpr::div_exact(total, known);
    if (!q) {
      if (total.is_constant() && known.is_constant())
        return op_error("Reshape", "input element count is not divisible by the known target dimensions");
      q = ctx.fresh_dim();
    }
    out[minus_pos] = std::move(*q);
  } else if (total.is_constant() && known.is_constant() && total != known) {
    return op_error("Reshape", fmt::format("input element count {} does not match target element count {}",
                                           *total.as_constant(), *known.as_constant()));
  }
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

// Clamps the axis into [0, r] and emits [product(dims[:axis]), product(dims[axis:])]. Example:
// [2,3,4] with axis 1 gives [2,12]; with axis -1 it gives [6,4].
Status infer_flatten(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const auto r = static_cast<std::int64_t>(x->dims.size());
  std::int64_t axis = attr_int_or(ctx, "axis", 1);
  axis = axis < 0 ? std::max<std::int64_t>(axis + r, 0) : std::min(axis, r);
  const std::span<const DimExpr> dims(x->dims);
  ctx.set_output_tensor(0, {{DimExpr::product(dims.first(static_cast<std::size_t>(axis))),
                             DimExpr::product(dims.subspan(static_cast<std::size_t>(axis)))},
                            x->dtype});
  return {};
}

Status infer_transpose(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  std::vector<std::size_t> perm;
  if (const auto* p = attr_ints(ctx, "perm")) {
    for (std::int64_t e : *p) {
      auto n = normalize_axis(e, r);
      if (!n) return op_error("Transpose", fmt::format("axis {} is out of range for rank {}", e, r));
      perm.push_back(*n);
    }
    if (perm.size() != r) return op_error("Transpose", fmt::format("perm length {} != rank {}", perm.size(), r));
    // Compares each entry with the earlier ones only, so any repeat is caught exactly once.
    for (std::size_t i = 0; i < perm.size(); ++i)
      if (std::find(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(i), perm[i]) != perm.begin() + static_cast<std::ptrdiff_t>(i))
        return op_error("Transpose", "perm must contain each axis exactly once");
  } else {
    // Without perm, the dimension order is reversed.
    for (std::size_t i = 0; i < r; ++i) perm.push_back(r - 1 - i);
  }
  std::vector<DimExpr> out;
  for (std::size_t p : perm) out.push_back(x->dims[p]);
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

// Without axes, every constant-1 dimension is removed; a symbolic dimension aborts without an
// output, since it might be 1. With axes, they are normalized and deduplicated, and each selected
// dimension must be the constant 1; a symbolic one again produces no output.
Status squeeze_core(HandlerContext& ctx, const std::optional<std::vector<std::int64_t>>& axes) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::string& op = ctx.node.op_type;
  const std::size_t r = x->dims.size();
  std::vector<DimExpr> out;
  if (!axes) {
    for (const DimExpr& d : x->dims) {
      if (!is_const(d)) return {};
      if (!d.is_constant_value(1)) out.push_back(d);
    }
  } else {
    std::vector<std::size_t> norm;
    for (std::int64_t a : *axes) {
      auto n = normalize_axis(a, r);
      if (!n) return op_error(op, fmt::format("axis {} is out of range for rank {}", a, r));
      if (std::find(norm.begin(), norm.end(), *n) != norm.end())
        return op_error(op, fmt::format("axis {} is specified more than once", *n));
      norm.push_back(*n);
    }
    for (std::size_t n : norm) {
      auto c = x->dims[n].as_constant();
      if (!c) return {};
      if (*c != 1) return op_error(op, fmt::format("cannot squeeze axis {} with non-singleton extent {}", n, *c));
    }
    for (std::size_t i = 0; i < r; ++i)
      if (std::find(norm.begin(), norm.end(), i) == norm.end()) out.push_back(x->dims[i]);
  }
  // The input's shape data is passed through unchanged.
  if (const ShapeData* d = ctx.data(0)) ctx.set_output_data(0, *d);
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

Status infer_squeeze_attribute(HandlerContext& ctx) { return squeeze_core(ctx, attribute_ints(ctx, "axes")); }

// An axes input that is present but has unknown values produces no output, rather than falling
// back to squeezing all singletons.
Status infer_squeeze_input(HandlerContext& ctx) {
  if (ctx.input_present(1)) {
    auto axes = input_ints(ctx, 1);
    if (!axes) return {};
    return squeeze_core(ctx, axes);
  }
  return squeeze_core(ctx, std::nullopt);
}

// Axes are normalized against the output rank. Listed positions get 1, and the input dims fill the
// rest in order. Example: x [3,4] with axes [0,-1] gives out rank 4, positions {0,3}, and
// [1,3,4,1].
Status unsqueeze_core(HandlerContext& ctx, const std::optional<std::vector<std::int64_t>>& axes) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x || !axes) return {};
  const std::string& op = ctx.node.op_type;
  const std::size_t out_rank = x->dims.size() + axes->size();
  std::vector<std::size_t> norm;
  for (std::int64_t a : *axes) {
    auto n = normalize_axis(a, out_rank);
    if (!n) return op_error(op, fmt::format("axis {} is out of range for output rank {}", a, out_rank));
    if (std::find(norm.begin(), norm.end(), *n) != norm.end())
      return op_error(op, fmt::format("axis {} is specified more than once", *n));
    norm.push_back(*n);
  }
  std::vector<DimExpr> out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < out_rank; ++i) {
    if (std::find(norm.begin(), norm.end(), i) != norm.end())
      out.push_back(DimExpr::constant(1));
    else
      out.push_back(x->dims[next++]);
  }
  // Scalar shape data unsqueezed at axis 0 becomes a one-element vector of the same values.
  if (const ShapeData* d = ctx.data(0); d && d->shape.empty() && norm.size() == 1 && norm[0] == 0)
    ctx.set_output_data(0, ShapeData::vector(d->dtype, d->values));
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

Status infer_unsqueeze_attribute(HandlerContext& ctx) { return unsqueeze_core(ctx, attribute_ints(ctx, "axes")); }

Status infer_unsqueeze_input(HandlerContext& ctx) {
  VANTRO_TRY(expect_rank1_input(ctx, 1, "Unsqueeze"));
  if (ctx.inputs.size() >= 2)
    if (auto axes = input_ints(ctx, 1)) return unsqueeze_core(ctx, axes);
  // When the axes values are unknown but their count k is a constant, the output rank is still
  // known.
  const RankedTensor* x = ctx.tensor(0);
  const RankedTensor* a = ctx.tensor(1);
  if (x && a && a->dims.size() == 1)
    if (auto k = a->dims[0].as_constant(); k && *k >= 0) {
      // Insertion positions are unknown: every output axis is fresh.
      if (static_cast<std::uint64_t>(*k) > kMaxTrackedElements) return {};
      std::vector<DimExpr> out;
      for (std::size_t i = 0; i < x->dims.size() + static_cast<std::size_t>(*k); ++i) out.push_back(ctx.fresh_dim());
      ctx.set_output_tensor(0, {std::move(out), x->dtype});
    }
  return {};
}

}  // namespace

void register_transform(ShapeInferenceRegistry& r) {
  r.register_handler("", "Transpose", 1, infer_transpose);
  r.register_handler("", "Reshape", 1, infer_reshape);
  r.register_handler("", "Flatten", 1, infer_flatten);
  r.register_handler("", "Squeeze", 1, infer_squeeze_attribute);
  r.register_handler("", "Squeeze", 13, infer_squeeze_input);
  r.register_handler("", "Unsqueeze", 1, infer_unsqueeze_attribute);
  r.register_handler("", "Unsqueeze", 13, infer_unsqueeze_input);
}

}  // namespace orvik::shape::handlers
