// Concat and Slice, with their element values for shape tensors.
#include <algorithm>

#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

using i128 = __int128;
// Upper limit for concat extent sums, held as 128-bit so the comparison cannot overflow.
constexpr i128 kI64Max = INT64_MAX;

// Converts Slice axes to non-negative indices with normalize_axis and rejects out-of-range or
// repeated axes. Duplicates are checked after normalisation, so on rank 3 the axes {1, -2} both
// map to 1 and fail.
std::expected<std::vector<std::size_t>, InferenceError> normalize_slice_axes(const std::vector<std::int64_t>& axes,
                                                                             std::size_t rank) {
  std::vector<std::size_t> out;
  for (std::int64_t a : axes) {
    auto n = normalize_axis(a, rank);
    if (!n) return op_error("Slice", fmt::format("axis {} is out of range for rank {}", a, rank));
    if (std::find(out.begin(), out.end(), *n) != out.end())
      return op_error("Slice", fmt::format("axis {} appears more than once", *n));
    out.push_back(*n);
  }
  return out;
}

// Implicit axes are 0..k-1, one per start value. More values than the input rank is an error.
std::expected<std::vector<std::size_t>, InferenceError> default_slice_axes(std::size_t k, std::size_t rank) {
  if (k > rank) return op_error("Slice", fmt::format("{} implicit axes exceed input rank {}", k, rank));
  std::vector<std::size_t> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = i;
  return out;
}

// Skips null entries in node.inputs, requires every present input to be ranked, and uses the first
// as the reference for rank, axis and dtype. It sums the known extents along the axis and
// reconciles all other axes across inputs. Element values are concatenated only when every present
// input carries shape data.
Status infer_concat(HandlerContext& ctx) {
  const std::int64_t* axis_attr = attr_int(ctx, "axis");
  if (!axis_attr) return missing_attribute("Concat", "axis");
  std::vector<std::size_t> present;
  for (std::size_t i = 0; i < ctx.node.inputs.size(); ++i)
    if (ctx.node.inputs[i]) present.push_back(i);
  // No present input, or any unranked present input, leaves every output unset.
  if (present.empty()) return {};
  for (std::size_t p : present)
    if (!ctx.tensor(p)) return {};
  const RankedTensor& first = *ctx.tensor(present[0]);
  const std::size_t r = first.dims.size();
  auto axis = normalize_axis(*axis_attr, r);
  if (!axis) return op_error("Concat", fmt::format("axis {} is out of range for rank {}", *axis_attr, r));
  const std::size_t a = *axis;
  std::vector<DimExpr> out = first.dims;
  // The sum is checked after each addition, so the first constant that pushes it past the limit
  // reports an error.
  i128 sum = 0;
  bool all_known = true;
  for (std::size_t j : present) {
    const std::vector<DimExpr>& e = ctx.tensor(j)->dims;
    if (e.size() != r) return rank_error("Concat", fmt::format("all inputs must have rank {}", r), j, e.size());
    if (auto c = e[a].as_constant()) {
      sum += *c;  // |sum| stays far below 2^127 with at most 2^32 inputs
      if (sum > kI64Max) return op_error("Concat", fmt::format("known concat-axis extent sum {} exceeds isize::MAX", i128_text(sum)));
    } else {
      all_known = false;
    }
    // For non-concat axes, two constants must match, and a constant replaces a symbol. Two
    // different symbols are merged with broadcast_dim. Example: out [s0, 4] against e [3, 4],
    // concatenating on axis 1, sets out[0] to 3.
    for (std::size_t k = 0; k < r; ++k) {
      if (k == a) continue;
      auto oc = out[k].as_constant();
      auto ec = e[k].as_constant();
      if (oc && ec) {
        if (*oc != *ec) return op_error("Concat", fmt::format("non-concat dimension {} differs: {} != {}", k, *oc, *ec));
      } else if (!oc && ec) {
        out[k] = e[k];
      } else if (!oc && !ec && out[k] != e[k]) {
        VANTRO_TRY_ASSIGN(out[k], broadcast_dim(ctx, out[k], e[k]));
      }
    }
  }
  // The axis extent is constant only if every input's extent was known, so 2 + 3 + 5 gives 10. A
  // single symbolic input makes it a fresh symbol.
  if (all_known) {
    VANTRO_TRY_ASSIGN(const std::int64_t extent, check_inferred_extent("Concat", sum));
    out[a] = DimExpr::constant(extent);
  } else {
    out[a] = ctx.fresh_dim();
  }
  ctx.set_output_tensor(0, {std::move(out), first.dtype});
  std::vector<DimExpr> values;
  // Propagation stops at the first present input without shape data. The tensor output has already
  // been set by that point.
  for (std::size_t p : present) {
    const ShapeData* d = ctx.data(p);
    if (!d) return {};
    values.insert(values.end(), d->values.begin(), d->values.end());
  }
  // Values are joined in input order, and a scalar contributes its single value. The dtype comes
  // from the first present input's data.
  ctx.set_output_data(0, ShapeData::vector(ctx.data(present[0])->dtype, std::move(values)));
  return {};
}

// Computes the length of a slice of an axis of extent c with numpy-style clamping, in 128-bit
// arithmetic. For a positive step, start and end clamp to [0, c]. For a negative step, start
// clamps to at most c-1 and end to [-1, c-1], where -1 means past the front. Example: c = 10,
// start -1, end -11, step -2 gives sp 9, ep -1, len 10 and extent 5.
std::expected<std::int64_t, InferenceError> slice_extent(std::int64_t c, std::int64_t s64, std::int64_t e64,
                                                         std::int64_t step64) {
  const i128 n = c, s = s64, e = e64, step = step64;
  i128 len;
  if (step > 0) {
    const i128 sp = std::clamp<i128>(s < 0 ? s + n : s, 0, n);
    const i128 ep = std::clamp<i128>(e < 0 ? e + n : e, 0, n);
    len = ep > sp ? ep - sp : 0;
    // Ceiling division: with c = 10, start -3, end 10 and step 2, len is 3 and the extent is 2.
    return check_inferred_extent("Slice", (len + step - 1) / step);
  }
  const i128 sp = s >= 0 ? std::min<i128>(s, n - 1) : std::clamp<i128>(s + n, 0, n - 1);
  const i128 ep = e >= 0 ? std::min<i128>(e, n) : std::clamp<i128>(e + n, -1, n - 1);
  len = sp > ep ? sp - ep : 0;
  return check_inferred_extent("Slice", (len + (-step) - 1) / (-step));
}

// Below opset version 10, starts, ends, axes and steps come from attributes; from 10 on they come
// from inputs 1 to 4. Constant positive extents get an exact length, and anything that cannot be
// computed becomes a fresh symbol.
Status infer_slice(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  std::vector<DimExpr> out = x->dims;
  std::optional<std::vector<std::int64_t>> starts, ends, axes, steps;
  bool axes_declared = false, steps_declared = false;
  if (ctx.opset_version("") < 10) {
    starts = attribute_ints(ctx, "starts");
    ends = attribute_ints(ctx, "ends");
    axes = attribute_ints(ctx, "axes");
    steps = attribute_ints(ctx, "steps");
  } else {
    // Each of inputs 1 to 4 that the node has must be rank 1. Indices past the node's input count
    // are not checked.
    for (std::size_t i = 1; i <= 4 && i + 1 <= ctx.inputs.size(); ++i) VANTRO_TRY(expect_rank1_input(ctx, i, "Slice"));
    starts = input_ints(ctx, 1);
    ends = input_ints(ctx, 2);
    axes = input_ints(ctx, 3);
    steps = input_ints(ctx, 4);
    // These flags separate an input that was given with unknown values from an input that is
    // absent.
    axes_declared = ctx.input_present(3);
    steps_declared = ctx.input_present(4);
  }
  auto fresh_axes = [&](const std::vector<std::size_t>& list) {
    for (std::size_t n : list) out[n] = ctx.fresh_dim();
  };
  auto fresh_all = [&] {
    for (DimExpr& d : out) d = ctx.fresh_dim();
  };
  bool computed = false;
  if (starts && ends) {
    if (starts->size() != ends->size())
      return op_error("Slice", fmt::format("starts and ends lengths differ: {} != {}", starts->size(), ends->size()));
    // Axes were given but their values are unknown, so any axis may be cut and all of them become
    // fresh.
    if (!axes && axes_declared) {
      fresh_all();
    } else if (!steps && steps_declared) {
      std::vector<std::size_t> sliced;
      if (axes) {
        VANTRO_TRY_ASSIGN(sliced, normalize_slice_axes(*axes, r));
      } else {
        VANTRO_TRY_ASSIGN(sliced, default_slice_axes(starts->size(), r));
      }
      fresh_axes(sliced);
    } else {
      std::vector<std::size_t> a;
      if (axes) {
        if (axes->size() != starts->size())
          return op_error("Slice", fmt::format("axes has {} entries but starts has {}", axes->size(), starts->size()));
        VANTRO_TRY_ASSIGN(a, normalize_slice_axes(*axes, r));
      } else {
        VANTRO_TRY_ASSIGN(a, default_slice_axes(starts->size(), r));
      }
      if (steps && steps->size() != a.size())
        return op_error("Slice", fmt::format("steps has {} entries but axes has {}", steps->size(), a.size()));
      // A symbolic extent gets a fresh symbol. A constant zero extent is left as 0 because no
      // branch changes it.
      for (std::size_t k = 0; k < a.size(); ++k) {
        const std::size_t n = a[k];
        const std::int64_t step = steps ? (*steps)[k] : 1;
        if (step == 0) return op_error("Slice", "step cannot be 0");
        auto c = out[n].as_constant();
        if (!c) {
          out[n] = ctx.fresh_dim();
        } else if (*c > 0) {
          VANTRO_TRY_ASSIGN(const std::int64_t extent, slice_extent(*c, (*starts)[k], (*ends)[k], step));
          out[n] = DimExpr::constant(extent);
        } else if (*c < 0) {
          out[n] = ctx.fresh_dim();  // a negative extent cannot be sliced meaningfully
        }
      }
      // Only this fully computed path allows element-value propagation below.
      computed = true;
    }
  } else {
    // Starts or ends are missing, so the number of implicitly sliced axes comes from whichever
    // list is known. Failing that, it comes from the constant length of the rank-1 starts input,
    // or else the ends input.
    std::optional<std::size_t> k;
    if (starts && !ends) k = starts->size();
    else if (ends && !starts) k = ends->size();
    else {
      auto from_input = [&](std::size_t i) -> std::optional<std::size_t> {
        const RankedTensor* t = ctx.tensor(i);
        if (!t || t->dims.size() != 1) return std::nullopt;
        auto c = t->dims[0].as_constant();
        if (!c || *c < 0) return std::nullopt;
        return static_cast<std::size_t>(*c);
      };
      k = from_input(1);
      if (!k && ctx.inputs.size() >= 3) k = from_input(2);
    }
    if (!axes && axes_declared) {
      fresh_all();
    } else if (axes) {
      VANTRO_TRY_ASSIGN(auto sliced, normalize_slice_axes(*axes, r));
      fresh_axes(sliced);
    } else if (k) {
      VANTRO_TRY_ASSIGN(auto sliced, default_slice_axes(*k, r));
      fresh_axes(sliced);
    } else {
      fresh_all();
    }
  }
  ctx.set_output_tensor(0, {std::move(out), x->dtype});

  // Values are sliced only for vector shape data, with axes absent or exactly {0}, a first step of
  // 1 or none, and using the first start and end. Each parameter is re-read from its input,
  // falling back to its attribute.
  const ShapeData* d = ctx.data(0);
  if (!computed || !d || d->shape.empty()) return {};
  auto pick = [&](std::size_t i, const char* name) {
    auto v = input_ints(ctx, i);
    return v ? v : attribute_ints(ctx, name);
  };
  auto s0 = pick(1, "starts"), e0 = pick(2, "ends"), a0 = pick(3, "axes"), st0 = pick(4, "steps");
  if (!s0 || !e0 || s0->empty() || e0->empty()) return {};
  if (a0 && *a0 != std::vector<std::int64_t>{0}) return {};
  if (st0 && !st0->empty() && (*st0)[0] != 1) return {};
  // The start clamps to [0, n]. A negative end that falls before index 0 gives an empty range, and
  // the end never precedes the start. Example: 5 values with start 1 and end -1 give sp 1 and ep
  // 4, keeping values 1 to 3.
  const i128 n = static_cast<i128>(d->values.size());
  const i128 s = (*s0)[0], e = (*e0)[0];
  const i128 sp = std::clamp<i128>(s < 0 ? s + n : s, 0, n);
  const i128 en = e < 0 ? e + n : e;
  const i128 ep = en < 0 ? sp : std::max(sp, std::min(en, n));
  ctx.set_output_data(0, ShapeData::vector(d->dtype, std::vector<DimExpr>(d->values.begin() + static_cast<std::ptrdiff_t>(sp),
                                                                          d->values.begin() + static_cast<std::ptrdiff_t>(ep))));
  return {};
}

}  // namespace

void register_concat_slice(ShapeInferenceRegistry& r) {
  r.register_handler("", "Concat", 1, infer_concat);
  r.register_handler("", "Slice", 1, infer_slice);
}

}  // namespace orvik::shape::handlers
