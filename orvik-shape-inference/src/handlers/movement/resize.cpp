// Resize (opset 10 and opset 11 onwards), with exact integer extent arithmetic.
#include <cmath>

#include "handlers/common.hpp"
#include "handlers/handlers.hpp"
#include "vantro/base/display.hpp"

namespace orvik::shape::handlers {
namespace {

using i128 = __int128;
// Upper bound for every inferred extent; 128-bit intermediates are compared against it before they
// are narrowed back to int64.
constexpr i128 kMax = INT64_MAX;

// Computes floor(e * scale) exactly. frexp and ldexp split the double into a 53-bit integer
// mantissa m and an exponent g, so that scale == m * 2^g with no rounding. e * m is then formed in
// 128 bits and shifted. Example: scale 0.5 gives f=0.5, exp=0, m=2^52, g=-53. For e=5, p = 5*2^52
// and p >> 53 = 2.
std::expected<std::int64_t, InferenceError> scaled_extent(std::int64_t e, double scale) {
  // Rejects a negative extent, NaN, infinities and zero or negative scales; every later step
  // assumes e >= 0 and a finite positive scale.
  if (e < 0 || !std::isfinite(scale) || !(scale > 0))
    return op_error("Resize", fmt::format("invalid scale {}", vantro::display::float_display(scale)));
  // A zero extent stays zero whatever the scale.
  if (e == 0) return 0;
  int exp = 0;
  const double f = std::frexp(scale, &exp);
  // frexp returns f in [0.5, 1), so ldexp(f, 53) is an integer in [2^52, 2^53) and the cast loses
  // nothing.
  const auto m = static_cast<std::int64_t>(std::ldexp(f, 53));  // exact 53-bit mantissa
  const int g = exp - 53;
  // e < 2^63 and m < 2^53, so the product stays below 2^116 and cannot overflow i128.
  const i128 p = static_cast<i128>(e) * m;
  if (g < 0) {
    // Shifting an i128 by 128 or more is undefined. Because p < 2^116, the floored result is
    // already 0 in that case.
    if (-g >= 128) return 0;
    // A right shift of a non-negative value floors, which matches truncation of the exact product.
    const i128 r = p >> -g;
    if (r > kMax) return op_error("Resize", fmt::format("inferred extent {} exceeds isize::MAX", i128_text(r)));
    return static_cast<std::int64_t>(r);
  }
  // This branch is reached only when scale >= 2^53. Checking g >= 127 and p against kMax >> g
  // before shifting keeps the left shift both defined and within int64.
  if (g >= 127 || p > (kMax >> g)) return op_error("Resize", "inferred extent exceeds isize::MAX");
  return static_cast<std::int64_t>(p << g);
}

// Returns a*b/c rounded half up, computed exactly in 128 bits. Callers pass positive values, so c
// is never zero. Example: a=3, b=5, c=4 gives prod 15, q 3 and rem 3; 2*3 >= 4, so the result is
// 4.
std::expected<std::int64_t, InferenceError> rounded_ratio_extent(std::int64_t a, std::int64_t b, std::int64_t c) {
  const i128 prod = static_cast<i128>(a) * b;
  i128 q = prod / c;
  const i128 rem = prod - q * c;
  if (2 * rem >= c) ++q;
  if (q > kMax) return op_error("Resize", fmt::format("inferred extent {} exceeds isize::MAX", i128_text(q)));
  return static_cast<std::int64_t>(q);
}

// The (size, extent) pair with the smallest (not_larger) or largest (not_smaller) ratio; the
// earlier pair wins a tie. Ratios are compared exactly.
std::optional<std::pair<std::int64_t, std::int64_t>> pick_aspect_ratio(const std::vector<std::int64_t>& sizes,
                                                                       const std::vector<std::int64_t>& extents,
                                                                       std::string_view policy) {
  // Stays empty when either vector is empty; the caller then falls back to the ratio 1/1.
  std::optional<std::pair<std::int64_t, std::int64_t>> best;
  for (std::size_t i = 0; i < sizes.size() && i < extents.size(); ++i) {
    if (!best) {
      best = {sizes[i], extents[i]};
      continue;
    }
    // Compares sizes[i]/extents[i] with best->first/best->second by cross-multiplying. This
    // preserves order only because the caller guarantees positive extents. A strict comparison
    // keeps the earlier pair on a tie.
    const i128 lhs = static_cast<i128>(sizes[i]) * best->second;
    const i128 rhs = static_cast<i128>(best->first) * extents[i];
    // Any other policy string never replaces best, so the first pair is returned.
    if ((policy == "not_larger" && lhs < rhs) || (policy == "not_smaller" && lhs > rhs)) best = {sizes[i], extents[i]};
  }
  return best;
}

// Yields the float values of input i only when its shape data is known, carries floats and has a
// non-empty shape vector; otherwise the caller falls back to fresh dimensions.
std::optional<std::vector<double>> scale_values(const HandlerContext& ctx, std::size_t i) {
  const ShapeData* d = ctx.data(i);
  if (!d || !d->floats || d->shape.empty()) return std::nullopt;
  return *d->floats;
}

// True only for a rank-1 input whose single dimension has no terms and no overflow flag. The
// caller uses this to treat such an input as not provided.
bool is_known_empty_input(const HandlerContext& ctx, std::size_t k) {
  const RankedTensor* t = ctx.tensor(k);
  return t && t->dims.size() == 1 && t->dims[0].terms().empty() && !t->dims[0].overflow();
}

// Keeps the rank and dtype of x but gives every axis a new symbolic dimension; used whenever the
// target extents cannot be determined.
RankedTensor all_fresh(HandlerContext& ctx, const RankedTensor& x) {
  RankedTensor out{{}, x.dtype};
  for (std::size_t i = 0; i < x.dims.size(); ++i) out.dims.push_back(ctx.fresh_dim());
  return out;
}

// Opset-10 form. Input 1 holds one scale per axis. Each constant axis is scaled with scaled_extent
// and each symbolic axis becomes fresh.
Status infer_resize_v10(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  // An unknown input tensor produces no output and no error.
  if (!x) return {};
  VANTRO_TRY(expect_rank1_input(ctx, 1, "Resize"));
  const std::size_t r = x->dims.size();
  auto scales = scale_values(ctx, 1);
  if (!scales) {
    ctx.set_output_tensor(0, all_fresh(ctx, *x));
    return {};
  }
  // The number of scales must equal the input rank, because opset 10 has no axes subset.
  if (scales->size() != r) return op_error("Resize", fmt::format("scales has {} values but input rank is {}", scales->size(), r));
  std::vector<DimExpr> dims;
  for (std::size_t i = 0; i < r; ++i) {
    if (auto c = x->dims[i].as_constant()) {
      VANTRO_TRY_ASSIGN(const std::int64_t e, scaled_extent(*c, (*scales)[i]));
      dims.push_back(DimExpr::constant(e));
    } else {
      dims.push_back(ctx.fresh_dim());
    }
  }
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

// Defaults to "stretch" when the attribute is absent. With validate false the name is not checked;
// this is used on the scales path, which rejects any non-stretch value on its own.
std::expected<std::string, InferenceError> read_policy(const HandlerContext& ctx, bool validate) {
  auto p = attr_str(ctx, "keep_aspect_ratio_policy");
  std::string policy = p ? std::string(*p) : "stretch";
  if (validate && policy != "stretch" && policy != "not_larger" && policy != "not_smaller")
    return op_error("Resize", fmt::format("unknown keep_aspect_ratio_policy {}", policy));
  return policy;
}

// Opset 11+ form. Exactly one of scales (input 2) or sizes (input 3) may be given, and the
// optional axes attribute selects which dimensions they apply to. Sizes may be adjusted by the
// aspect-ratio policy; scales go through scaled_extent. Unselected axes keep their input
// dimension.
Status infer_resize(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  // Input 1 is rank-checked only in tf_crop_and_resize mode.
  if (attr_str(ctx, "coordinate_transformation_mode") == "tf_crop_and_resize")
    VANTRO_TRY(expect_rank1_input(ctx, 1, "Resize"));
  VANTRO_TRY(expect_rank1_input(ctx, 2, "Resize"));
  VANTRO_TRY(expect_rank1_input(ctx, 3, "Resize"));
  const std::size_t r = x->dims.size();
  auto scales = scale_values(ctx, 2);
  auto sizes = input_ints(ctx, 3);
  // A present input with unknown values still counts as given; only a known-empty input, or one
  // with an empty value list, counts as absent.
  const bool scales_given = ctx.input_present(2) && !is_known_empty_input(ctx, 2) && (!scales || !scales->empty());
  const bool sizes_given = ctx.input_present(3) && !is_known_empty_input(ctx, 3) && (!sizes || !sizes->empty());
  if (scales_given && sizes_given) return op_error("Resize", "scales and sizes cannot both be provided");
  std::vector<std::size_t> axes;
  // Axes are normalized against the input rank, and duplicates are rejected. Without the
  // attribute, every axis is selected in order.
  if (const auto* a = attr_ints(ctx, "axes"); a && !a->empty()) {
    for (std::int64_t v : *a) {
      auto n = normalize_axis(v, r);
      if (!n) return op_error("Resize", fmt::format("axis {} is out of range for rank {}", v, r));
      if (std::find(axes.begin(), axes.end(), *n) != axes.end())
        return op_error("Resize", fmt::format("axis {} appears more than once", *n));
      axes.push_back(*n);
    }
  } else {
    for (std::size_t i = 0; i < r; ++i) axes.push_back(i);
  }
  if (!scales_given && !sizes_given) {
    ctx.set_output_tensor(0, all_fresh(ctx, *x));
    return {};
  }
  if (sizes_given) {
    // Sizes are present but their values are unknown, so no extent can be fixed.
    if (!sizes) {
      ctx.set_output_tensor(0, all_fresh(ctx, *x));
      return {};
    }
    if (sizes->size() != axes.size())
      return op_error("Resize", fmt::format("sizes has {} values but {} resize axes were selected", sizes->size(), axes.size()));
    VANTRO_TRY_ASSIGN(const std::string policy, read_policy(ctx, true));
    std::vector<std::int64_t> out_sizes = *sizes;
    // The aspect policies need a constant positive extent on every selected axis and positive
    // sizes; otherwise the output falls back to fresh dimensions.
    if (policy != "stretch") {
      std::vector<std::int64_t> extents;
      for (std::size_t a : axes) {
        auto c = x->dims[a].as_constant();
        // Stopping at the first symbolic axis leaves extents shorter than axes, which makes usable
        // false below.
        if (!c) break;
        extents.push_back(*c);
      }
      const bool usable = extents.size() == axes.size() &&
                          std::all_of(extents.begin(), extents.end(), [](std::int64_t v) { return v > 0; }) &&
                          std::all_of(sizes->begin(), sizes->end(), [](std::int64_t v) { return v > 0; });
      if (!usable) {
        ctx.set_output_tensor(0, all_fresh(ctx, *x));
        return {};
      }
      // One ratio s/e is applied to every selected axis. Example: extents [4,6], sizes [2,2],
      // not_larger. 2*4 < 2*6 picks (2,6), and the outputs are round(8/6)=1 and round(12/6)=2.
      const auto [s, e] = pick_aspect_ratio(*sizes, extents, policy).value_or(std::pair<std::int64_t, std::int64_t>{1, 1});
      for (std::size_t i = 0; i < extents.size(); ++i) {
        VANTRO_TRY_ASSIGN(out_sizes[i], rounded_ratio_extent(extents[i], s, e));
      }
    }
    std::vector<DimExpr> dims = x->dims;
    for (std::size_t i = 0; i < axes.size(); ++i)
      dims[axes[i]] = out_sizes[i] >= 1 ? DimExpr::constant(out_sizes[i]) : ctx.fresh_dim();
    ctx.set_output_tensor(0, {std::move(dims), x->dtype});
    return {};
  }
  // The policy is read unvalidated because any value other than stretch is rejected here anyway.
  VANTRO_TRY_ASSIGN(const std::string policy, read_policy(ctx, false));
  if (policy != "stretch") return op_error("Resize", "scales requires keep_aspect_ratio_policy=stretch");
  if (!scales) {
    ctx.set_output_tensor(0, all_fresh(ctx, *x));
    return {};
  }
  if (scales->size() != axes.size())
    return op_error("Resize", fmt::format("scales has {} values but {} resize axes were selected", scales->size(), axes.size()));
  std::vector<DimExpr> dims = x->dims;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    DimExpr& d = dims[axes[i]];
    // Constant extents become floor(extent * scale); symbolic extents become fresh.
    if (auto c = d.as_constant()) {
      VANTRO_TRY_ASSIGN(const std::int64_t e, scaled_extent(*c, (*scales)[i]));
      d = DimExpr::constant(e);
    } else {
      d = ctx.fresh_dim();
    }
  }
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

}  // namespace

void register_resize(ShapeInferenceRegistry& r) {
  r.register_handler("", "Resize", 10, infer_resize_v10);
  r.register_handler("", "Resize", 11, infer_resize);
}

}  // namespace orvik::shape::handlers
