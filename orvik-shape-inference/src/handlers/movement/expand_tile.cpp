// Tile, Expand, Range, CenterCropPad and Col2Im.
#include <cmath>

#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Multiplies each axis by its repeat count. Repeats must be rank 1 with one value per axis.
// Unknown repeats or a negative count give fresh symbols. Example: [2, 5] with repeats {3, 2}
// gives DimExpr products 2·3 and 5·2.
Status infer_tile(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  if (ctx.inputs.size() >= 2)
    if (const RankedTensor* rep = ctx.tensor(1); rep && rep->dims.size() != 1)
      return rank_error("Tile", "repeats must be a 1-D tensor", 1, rep->dims.size());
  std::optional<std::vector<std::int64_t>> repeats;
  if (ctx.inputs.size() >= 2) repeats = input_ints(ctx, 1);
  if (repeats && repeats->size() != r)
    return op_error("Tile", fmt::format("repeats has {} values but input rank is {}", repeats->size(), r));
  std::vector<DimExpr> out;
  for (std::size_t i = 0; i < r; ++i) {
    if (!repeats || (*repeats)[i] < 0) {
      out.push_back(ctx.fresh_dim());
      continue;
    }
    const std::int64_t n = (*repeats)[i];
    // Overflow is checked in 128-bit only for constant extents; symbolic extents are multiplied
    // without a check.
    if (auto c = x->dims[i].as_constant(); c && static_cast<__int128>(*c) * n > static_cast<__int128>(INT64_MAX))
      return op_error("Tile", fmt::format("output extent {} * {} exceeds isize::MAX", *c, n));
    out.push_back(DimExpr::mul(x->dims[i], DimExpr::constant(n)));
  }
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

// Broadcasts the input dims against the element values of the target shape, aligned from the
// right, with missing leading axes treated as 1. Example: x [3, 1] with target [2, 1, 4] gives [2,
// 3, 4]. Without target shape data, no output is set.
Status infer_expand(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  VANTRO_TRY(expect_rank1_input(ctx, 1, "Expand"));
  const ShapeData* target = ctx.inputs.size() >= 2 ? ctx.data(1) : nullptr;
  if (!target) return {};
  const std::vector<DimExpr>& t = target->values;
  for (const DimExpr& e : t)
    if (auto c = e.as_constant(); c && *c < 0)
      return op_error("Expand", fmt::format("target extent {} is outside 0..=isize::MAX", *c));
  const std::size_t r = x->dims.size();
  const std::size_t n = std::max(r, t.size());
  const DimExpr one = DimExpr::constant(1);
  std::vector<DimExpr> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Example: with r = 2 and n = 3, axis 0 uses the padding 1 and axis 1 reads x->dims[0].
    const DimExpr& a = i < n - r ? one : x->dims[i - (n - r)];
    const DimExpr& b = i < n - t.size() ? one : t[i - (n - t.size())];
    auto ca = a.as_constant();
    auto cb = b.as_constant();
    // A mismatch between two constants is reported here with its axis, before broadcast_dim runs.
    if (ca && cb && *ca != *cb && *ca != 1 && *cb != 1)
      return op_error("Expand", fmt::format("incompatible broadcast dims {} and {} at axis {}", *ca, *cb, i));
    VANTRO_TRY_ASSIGN(auto d, broadcast_dim(ctx, a, b));
    out.push_back(std::move(d));
  }
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

// Sets each listed axis to the matching constant from input 1's values, with all axes listed when
// the axes attribute is absent. An unknown value gives a fresh symbol, while unlisted axes keep
// the input dims. Negative constants are rejected.
Status infer_center_crop_pad(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  VANTRO_TRY(expect_rank1_input(ctx, 1, "CenterCropPad"));
  const std::size_t r = x->dims.size();
  std::vector<std::size_t> axes;
  if (const auto* a = attr_ints(ctx, "axes")) {
    for (std::int64_t e : *a) {
      auto n = normalize_axis(e, r);
      if (!n) return op_error("CenterCropPad", fmt::format("axis {} is out of range for rank {}", e, r));
      axes.push_back(*n);
    }
  } else {
    for (std::size_t i = 0; i < r; ++i) axes.push_back(i);
  }
  const ShapeData* s = ctx.inputs.size() >= 2 ? ctx.data(1) : nullptr;
  std::vector<DimExpr> out = x->dims;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    std::optional<std::int64_t> v;
    // Axes beyond the number of provided values, or any axis without input 1 data, get fresh
    // symbols.
    if (s && k < s->values.size()) v = s->values[k].as_constant();
    if (v) {
      if (*v < 0) return op_error("CenterCropPad", fmt::format("inferred extent {} is outside 0..=isize::MAX", *v));
      out[axes[k]] = DimExpr::constant(*v);
    } else {
      out[axes[k]] = ctx.fresh_dim();
    }
  }
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

// Produces [N, C, image dims...]. C is input 0's axis 1 divided exactly by the product of the
// block_shape values, and the trailing dims are the element values of input 1. Example: [2, 27, L]
// with block {3, 3} and image {5, 5} gives [2, 3, 5, 5].
Status infer_col2im(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  if (x->dims.size() != 3) return rank_error("Col2Im", "expected [N, C * prod(block_shape), L]", 0, x->dims.size());
  VANTRO_TRY(expect_rank1_input(ctx, 1, "Col2Im"));
  VANTRO_TRY(expect_rank1_input(ctx, 2, "Col2Im"));
  std::optional<DimExpr> channels;
  if (ctx.inputs.size() >= 3)
    if (auto block = input_ints(ctx, 2)) {
      std::int64_t p = 1;
      bool overflow = false;
      // Overflow is sticky, so once it is set the product is ignored. A non-positive product or an
      // inexact division leaves the channels as a fresh symbol.
      for (std::int64_t b : *block) overflow = overflow || __builtin_mul_overflow(p, b, &p);
      if (!overflow && p > 0)
        if (auto q = DimExpr::div_exact(x->dims[1], DimExpr::constant(p))) channels = std::move(*q);
    }
  if (!channels) channels = ctx.fresh_dim();
  const ShapeData* image = ctx.inputs.size() >= 2 ? ctx.data(1) : nullptr;
  // Without image_shape data no output is set, even if the channels are known.
  if (!image) return {};
  std::vector<DimExpr> out = {x->dims[0], *channels};
  for (const DimExpr& v : image->values) {
    if (auto c = v.as_constant(); c && *c < 0)
      return op_error("Col2Im", fmt::format("inferred extent {} is outside 0..=isize::MAX", *c));
    out.push_back(v);
  }
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

// Computes ceil((limit - start) / delta) in F, so float32 ranges round as float32, and clamps the
// result at 0. Non-finite inputs or a zero delta return nullopt, which means an unknown length
// rather than an error. A length too large for int64 is an error.
template <class F>
std::expected<std::optional<std::int64_t>, InferenceError> float_range(double s0, double l0, double d0) {
  const F s = static_cast<F>(s0), l = static_cast<F>(l0), d = static_cast<F>(d0);
  if (!std::isfinite(s) || !std::isfinite(l) || !std::isfinite(d) || d == 0) return std::nullopt;
  F x = std::ceil((l - s) / d);
  if (x < 0) x = 0;
  if (std::isinf(x) || x >= static_cast<F>(9223372036854775808.0)) return op_error("Range", "output length exceeds isize::MAX");
  return static_cast<std::int64_t>(x);
}

// The output is rank 1 and its dtype comes from input 0. Integer scalars give an exact length
// computed in 128-bit, and a zero delta gives a fresh symbol. Float32 and Float64 inputs fall back
// to scalar float shape data, and anything unknown stays a fresh symbol.
Status infer_range(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  std::optional<DimExpr> n;
  if (ctx.inputs.size() >= 3) {
    auto s = input_ints(ctx, 0), l = input_ints(ctx, 1), d = input_ints(ctx, 2);
    if (s && l && d && s->size() == 1 && l->size() == 1 && d->size() == 1) {
      const __int128 start = (*s)[0], limit = (*l)[0], delta = (*d)[0];
      if (delta == 0) {
        n = ctx.fresh_dim();
      } else {
        const __int128 diff = limit - start;
        unsigned __int128 len = 0;
        // The length is positive only when delta moves start toward limit. Start 0, limit 10,
        // delta 3 gives ceil(10 / 3) = 4, while start 5, limit 0, delta 2 gives 0.
        if ((delta > 0 && diff > 0) || (delta < 0 && diff < 0)) {
          const unsigned __int128 ad = static_cast<unsigned __int128>(diff < 0 ? -diff : diff);
          const unsigned __int128 dd = static_cast<unsigned __int128>(delta < 0 ? -delta : delta);
          len = (ad + dd - 1) / dd;
        }
        if (len > static_cast<unsigned __int128>(INT64_MAX)) return op_error("Range", "output length exceeds isize::MAX");
        n = DimExpr::constant(static_cast<std::int64_t>(len));
      }
    } else if (x->dtype == DataType::Float32 || x->dtype == DataType::Float64) {
      auto scalar = [&](std::size_t i) -> std::optional<double> {
        const ShapeData* dd = ctx.data(i);
        if (!dd || !dd->shape.empty() || !dd->floats || dd->floats->size() != 1) return std::nullopt;
        return (*dd->floats)[0];
      };
      auto fs = scalar(0), fl = scalar(1), fd = scalar(2);
      if (fs && fl && fd) {
        std::expected<std::optional<std::int64_t>, InferenceError> len =
            x->dtype == DataType::Float32 ? float_range<float>(*fs, *fl, *fd) : float_range<double>(*fs, *fl, *fd);
        if (!len) return std::unexpected(std::move(len).error());
        if (*len) n = DimExpr::constant(**len);
      }
    }
  }
  if (!n) n = ctx.fresh_dim();
  ctx.set_output_tensor(0, {{std::move(*n)}, x->dtype});
  return {};
}

}  // namespace

void register_expand_tile(ShapeInferenceRegistry& r) {
  r.register_handler("", "Expand", 8, infer_expand);
  r.register_handler("", "Col2Im", 18, infer_col2im);
  r.register_handler("", "CenterCropPad", 18, infer_center_crop_pad);
  r.register_handler("", "Tile", 6, infer_tile);
  r.register_handler("", "Range", 11, infer_range);
  // CumSum keeps its input shape at both registered versions.
  for (std::uint64_t v : {11, 14}) r.register_handler("", "CumSum", v, infer_same_as_input);
}

}  // namespace orvik::shape::handlers
