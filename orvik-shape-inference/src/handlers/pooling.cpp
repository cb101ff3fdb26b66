// Convolution, pooling, unpooling, padding and grid sampling.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

using i128 = __int128;
// The int64 maximum is held as __int128, so sums and products of int64 values can be compared
// against it without overflowing.
constexpr i128 kMax = INT64_MAX;
constexpr const char* kNchw = "expected [N, C, D1, …]";

enum class AutoPad { NotSet, SameUpper, SameLower, Valid };

// An absent or unrecognised auto_pad string yields NotSet, which makes callers use explicit pads.
AutoPad read_auto_pad(const HandlerContext& ctx) {
  auto s = attr_str(ctx, "auto_pad");
  if (!s) return AutoPad::NotSet;
  if (*s == "SAME_UPPER") return AutoPad::SameUpper;
  if (*s == "SAME_LOWER") return AutoPad::SameLower;
  if (*s == "VALID") return AutoPad::Valid;
  return AutoPad::NotSet;
}

// The attribute is truncated to length or extended with fill. For example, strides {2} with length
// 3 gives {2,1,1}, and an absent attribute gives length copies of fill.
std::vector<std::int64_t> read_ints_resized(const HandlerContext& ctx, std::string_view name, std::size_t length,
                                            std::int64_t fill) {
  std::vector<std::int64_t> out;
  if (const auto* v = attr_ints(ctx, name)) out.assign(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(std::min(length, v->size())));
  out.resize(length, fill);
  return out;
}

// Unlike read_ints_resized, a length mismatch is an error here. A missing required attribute also
// fails. An optional missing attribute yields count copies of fallback.
std::expected<std::vector<std::int64_t>, InferenceError> read_spatial_ints(const HandlerContext& ctx,
                                                                           std::string_view name, std::size_t count,
                                                                           std::int64_t fallback, bool required) {
  if (const auto* v = attr_ints(ctx, name)) {
    if (v->size() != count)
      return op_error(ctx.node.op_type,
                      fmt::format("attribute {} has {} values but spatial rank is {}", name, v->size(), count));
    return *v;
  }
  if (required) return missing_attribute(ctx.node.op_type, name);
  return std::vector<std::int64_t>(count, fallback);
}

// C++ division truncates toward zero, so a nonzero remainder with differing signs steps q down
// one, e.g. -7/2 gives -3 and then -4. b must be nonzero.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// A nonzero remainder with matching signs steps q up one, e.g. 7/2 gives 3 and then 4, while -7/2
// stays -3.
i128 ceil_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return q;
}

// Holds the window parameters of one spatial axis, as passed to pool_output_extent.
struct PoolWindow {
  std::int64_t kernel, stride, dilation, pad_begin, pad_end;
  bool ceil_mode;
};

// n is the padded extent minus the dilated kernel span. Floor mode gives max(floor(n/stride),
// -1)+1, so a window larger than the input yields 0. For example, e=5, k=3, stride 2 and no pads
// give n=2 and 2 windows. Ceil mode rounds up but drops a last window that would start beyond
// e+pad_begin. For example, e=6 gives q=2 and qs=4<6, so 3 windows.
std::expected<i128, InferenceError> pool_output_extent(const HandlerContext& ctx, const PoolWindow& w, i128 e) {
  const i128 effective = static_cast<i128>(w.kernel - 1) * w.dilation + 1;
  const i128 n = e + w.pad_begin + w.pad_end - effective;
  if (!w.ceil_mode) return std::max<i128>(floor_div(n, w.stride), -1) + 1;
  const i128 q = std::max<i128>(ceil_div(n, w.stride), -1);
  i128 qs;
  if (__builtin_mul_overflow(q, static_cast<i128>(w.stride), &qs))
    return op_error(ctx.node.op_type, "pooling window arithmetic overflowed");
  return qs < e + w.pad_begin ? q + 1 : q;
}

Status infer_pool(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::string& op = ctx.node.op_type;
  const std::size_t rank = x->dims.size();
  // Rank must be at least 2, since dims 0 and 1 are N and C. The remaining n dims are spatial.
  if (rank < 2) return rank_error(op, kNchw, 0, rank);
  const std::size_t n = rank - 2;
  VANTRO_TRY_ASSIGN(auto kernel, read_spatial_ints(ctx, "kernel_shape", n, 1, true));
  VANTRO_TRY_ASSIGN(auto strides, read_spatial_ints(ctx, "strides", n, 1, false));
  VANTRO_TRY_ASSIGN(auto dilations, read_spatial_ints(ctx, "dilations", n, 1, false));
  VANTRO_TRY_ASSIGN(auto pads, read_spatial_ints(ctx, "pads", 2 * n, 0, false));
  // An explicit pads attribute overrides auto_pad.
  const AutoPad auto_pad = attr_ints(ctx, "pads") ? AutoPad::NotSet : read_auto_pad(ctx);
  const bool ceil_mode = flag(ctx, "ceil_mode");
  std::vector<DimExpr> dims = {x->dims[0], x->dims[1]};
  for (std::size_t i = 0; i < n; ++i) {
    const PoolWindow w{kernel[i], strides[i], dilations[i], pads[i], pads[n + i], ceil_mode};
    // Non-positive values are rejected before any division by stride.
    if (w.kernel < 1 || w.stride < 1 || w.dilation < 1)
      return op_error(op, "kernel_shape, strides, and dilations must be positive");
    const i128 effective = static_cast<i128>(w.kernel - 1) * w.dilation + 1;
    // Each intermediate is bounded by int64 in __int128 before it is used, so later sums cannot
    // overflow.
    if (effective > kMax) return op_error(op, fmt::format("effective kernel {} exceeds isize::MAX", i128_text(effective)));
    const i128 padding = static_cast<i128>(w.pad_begin) + w.pad_end;
    if (padding > kMax) return op_error(op, fmt::format("padding extent {} exceeds isize::MAX", i128_text(padding)));
    const auto e = x->dims[i + 2].as_constant();
    if (e && *e + padding > kMax)
      return op_error(op, fmt::format("padded input extent {} exceeds isize::MAX", i128_text(*e + padding)));
    std::optional<i128> extent;
    switch (auto_pad) {
      case AutoPad::SameUpper:
      case AutoPad::SameLower:
        // SAME padding gives ceil(e/stride) regardless of kernel, e.g. e=7 with stride 2 gives 4.
        if (e) extent = ceil_div(*e, w.stride);
        break;
      case AutoPad::Valid:
        if (e) {
          PoolWindow v = w;
          v.pad_begin = v.pad_end = 0;
          VANTRO_TRY_ASSIGN(extent, pool_output_extent(ctx, v, *e));
        }
        break;
      case AutoPad::NotSet:
        if (e) {
          VANTRO_TRY_ASSIGN(extent, pool_output_extent(ctx, w, *e));
        } else {
          // With the extent unknown, the result for e=0 is the smallest output this window can
          // give. It is used only to reject configurations that overflow even then; the dim itself
          // stays symbolic.
          VANTRO_TRY_ASSIGN(const i128 bound, pool_output_extent(ctx, w, 0));
          if (bound > kMax)
            return op_error(op, fmt::format("guaranteed pooling extent lower bound {} exceeds isize::MAX", i128_text(bound)));
        }
        break;
    }
    // An unknown input extent yields a fresh symbolic dim for this axis.
    if (!extent) {
      dims.push_back(ctx.fresh_dim());
      continue;
    }
    if (*extent > kMax) return op_error(op, fmt::format("inferred extent {} exceeds isize::MAX", i128_text(*extent)));
    dims.push_back(DimExpr::constant(static_cast<std::int64_t>(*extent)));
  }
  ctx.set_output_tensor(0, {dims, x->dtype});
  // A second output, when declared, gets the same dims with Int64 elements.
  if (ctx.node.outputs.size() >= 2) ctx.set_output_tensor(1, {std::move(dims), DataType::Int64});
  return {};
}

// N and C are kept and every spatial dim becomes 1. Inputs below rank 2 produce no output.
Status infer_global_pool(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x || x->dims.size() < 2) return {};
  std::vector<DimExpr> dims = x->dims;
  for (std::size_t i = 2; i < dims.size(); ++i) dims[i] = DimExpr::constant(1);
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

// The kernel_shape attribute is returned as is, whatever its length, so callers guard their index
// with kernel.size(). Otherwise weight dims 2 onward are used when the weight rank matches the
// input, with unknown dims read as 1. Failing both, every dim is 1.
std::vector<std::int64_t> conv_kernel(const HandlerContext& ctx, const RankedTensor& x, const RankedTensor* w,
                                      std::size_t n) {
  if (const auto* k = attr_ints(ctx, "kernel_shape")) return *k;
  std::vector<std::int64_t> kernel;
  if (w && w->dims.size() == x.dims.size()) {
    for (std::size_t i = 0; i < n; ++i) kernel.push_back(w->dims[i + 2].as_constant().value_or(1));
    return kernel;
  }
  return std::vector<std::int64_t>(n, 1);
}

// Output channels are the weight's dim 0, or a fresh dim when the weight shape is unknown. Short
// or missing attributes are filled with defaults rather than reported.
Status infer_conv(HandlerContext& ctx) {
  const RankedTensor* w = ctx.tensor(1);
  const DimExpr m = w && !w->dims.empty() ? w->dims[0] : ctx.fresh_dim();
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t rank = x->dims.size();
  if (rank <= 2) return rank_error(ctx.node.op_type, kNchw, 0, rank);
  const std::size_t n = rank - 2;
  const auto kernel = conv_kernel(ctx, *x, w, n);
  const auto strides = read_ints_resized(ctx, "strides", n, 1);
  const auto dilations = read_ints_resized(ctx, "dilations", n, 1);
  const auto pads = read_ints_resized(ctx, "pads", 2 * n, 0);
  const AutoPad auto_pad = read_auto_pad(ctx);
  const bool ceil_mode = flag(ctx, "ceil_mode");
  std::vector<DimExpr> dims = {x->dims[0], m};
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = x->dims[i + 2].as_constant();
    const i128 stride = strides[i];
    // An unknown extent or a stride below 1 gives a fresh dim instead of dividing.
    if (!e || stride < 1) {
      dims.push_back(ctx.fresh_dim());
      continue;
    }
    const i128 k = i < kernel.size() ? kernel[i] : 1;
    const i128 effective = static_cast<i128>(dilations[i]) * (k - 1) + 1;
    i128 y;
    switch (auto_pad) {
      case AutoPad::SameUpper:
      // SAME padding gives ceil(e/stride).
      case AutoPad::SameLower: y = (stride + *e - 1) / stride; break;
      case AutoPad::Valid: y = (*e - effective) / stride + 1; break;
      default:
        // With explicit pads, e=224, k=7, stride 2 and pads 3,3 give (224+6-7)/2+1 = 112. Ceil
        // mode adds stride-1 before dividing.
        y = (*e + static_cast<i128>(pads[i]) + pads[n + i] - effective + (ceil_mode ? stride - 1 : 0)) / stride + 1;
    }
    // Results above int64 become fresh dims, and results below 1 are recorded as 0.
    if (y > kMax)
      dims.push_back(ctx.fresh_dim());
    else
      dims.push_back(DimExpr::constant(y >= 1 ? static_cast<std::int64_t>(y) : 0));
  }
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

// Output channels are weight dim 1 times group, with group values below 1 treated as 1. A per-axis
// output_shape attribute wins over computation.
Status infer_conv_transpose(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t rank = x->dims.size();
  if (rank <= 2) return rank_error("ConvTranspose", kNchw, 0, rank);
  const std::size_t n = rank - 2;
  const std::int64_t group = std::max<std::int64_t>(attr_int_or(ctx, "group", 1), 1);
  const RankedTensor* w = ctx.tensor(1);
  const DimExpr channels = w && w->dims.size() >= 2 ? DimExpr::mul(w->dims[1], DimExpr::constant(group)) : ctx.fresh_dim();
  const auto kernel = conv_kernel(ctx, *x, w, n);
  const auto strides = read_ints_resized(ctx, "strides", n, 1);
  const auto dilations = read_ints_resized(ctx, "dilations", n, 1);
  const auto pads = read_ints_resized(ctx, "pads", 2 * n, 0);
  const auto output_padding = read_ints_resized(ctx, "output_padding", n, 0);
  const auto* output_shape = attr_ints(ctx, "output_shape");
  const AutoPad auto_pad = read_auto_pad(ctx);
  std::vector<DimExpr> dims = {x->dims[0], channels};
  for (std::size_t i = 0; i < n; ++i) {
    if (output_shape) {
      // Missing or negative output_shape entries yield fresh dims.
      if (i >= output_shape->size() || (*output_shape)[i] < 0)
        dims.push_back(ctx.fresh_dim());
      else
        dims.push_back(DimExpr::constant((*output_shape)[i]));
      continue;
    }
    const auto e = x->dims[i + 2].as_constant();
    const i128 stride = strides[i];
    if (!e || stride < 1) {
      dims.push_back(ctx.fresh_dim());
      continue;
    }
    const i128 k = i < kernel.size() ? kernel[i] : 1;
    const bool same = auto_pad == AutoPad::SameUpper || auto_pad == AutoPad::SameLower;
    // SAME gives stride*e. Otherwise the extent is
    // stride*(e-1)+output_padding+(k-1)*dilation+1-pads. For example, e=4, stride 2, k=3, pads 1,1
    // and output_padding 1 give 6+1+2+1-2=8.
    const i128 extent = same
                            ? stride * *e
                            : stride * (static_cast<i128>(*e) - 1) + output_padding[i] + (k - 1) * dilations[i] + 1 - pads[i] - pads[n + i];
    // Negative or over-large extents become fresh dims rather than errors.
    if (extent < 0 || extent > kMax)
      dims.push_back(ctx.fresh_dim());
    else
      dims.push_back(DimExpr::constant(static_cast<std::int64_t>(extent)));
  }
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

Status infer_max_unpool(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t rank = x->dims.size();
  if (rank <= 2) return rank_error("MaxUnpool", kNchw, 0, rank);
  const std::size_t n = rank - 2;
  // When an output_shape input is present, its known values are used only if there is one per
  // input dim, and negative constants are rejected. Otherwise N and C are kept with fresh spatial
  // dims.
  if (ctx.input_present(2)) {
    const ShapeData* d = ctx.data(2);
    if (d && d->values.size() == rank) {
      for (const DimExpr& v : d->values)
        if (auto c = v.as_constant(); c && *c < 0)
          return op_error("MaxUnpool", fmt::format("output_shape extent {} is outside 0..=isize::MAX", *c));
      ctx.set_output_tensor(0, {d->values, x->dtype});
      return {};
    }
    std::vector<DimExpr> dims = {x->dims[0], x->dims[1]};
    for (std::size_t i = 0; i < n; ++i) dims.push_back(ctx.fresh_dim());
    ctx.set_output_tensor(0, {std::move(dims), x->dtype});
    return {};
  }
  VANTRO_TRY_ASSIGN(auto kernel, read_spatial_ints(ctx, "kernel_shape", n, 1, true));
  VANTRO_TRY_ASSIGN(auto strides, read_spatial_ints(ctx, "strides", n, 1, false));
  VANTRO_TRY_ASSIGN(auto pads, read_spatial_ints(ctx, "pads", 2 * n, 0, false));
  std::vector<DimExpr> dims = {x->dims[0], x->dims[1]};
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = x->dims[i + 2].as_constant();
    if (e && kernel[i] >= 1 && strides[i] >= 1) {
      // The extent is stride*(e-1)+kernel-pads, e.g. e=2, stride 2, kernel 2 and no pads give 4.
      // Out-of-range results fall through to a fresh dim.
      const i128 extent = static_cast<i128>(strides[i]) * (static_cast<i128>(*e) - 1) + kernel[i] - pads[i] - pads[n + i];
      if (extent >= 0 && extent <= kMax) {
        dims.push_back(DimExpr::constant(static_cast<std::int64_t>(extent)));
        continue;
      }
    }
    dims.push_back(ctx.fresh_dim());
  }
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

Status infer_pad(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t rank = x->dims.size();
  if (ctx.input_present(1))
    if (const RankedTensor* p = ctx.tensor(1); p && p->dims.size() != 1)
      return rank_error("Pad", "pads must be a 1-D tensor", 1, p->dims.size());
  // Pads come from the attribute or from constant values of input 1. The first m entries are begin
  // pads and the next m are end pads, one per selected axis.
  std::optional<std::vector<std::int64_t>> pads = attribute_ints(ctx, "pads");
  if (!pads) pads = input_ints(ctx, 1);
  std::vector<std::size_t> axes;
  if (!ctx.input_present(3)) {
    for (std::size_t i = 0; i < rank; ++i) axes.push_back(i);
  } else {
    if (const RankedTensor* a = ctx.tensor(3); a && a->dims.size() != 1)
      return rank_error("Pad", "axes must be a 1-D tensor", 3, a->dims.size());
    auto values = input_ints(ctx, 3);
    // With unknown axes values, no dim can be trusted to be unpadded, so every dim is fresh and
    // only the rank is kept.
    if (!values) {
      std::vector<DimExpr> dims;
      for (std::size_t i = 0; i < rank; ++i) dims.push_back(ctx.fresh_dim());
      ctx.set_output_tensor(0, {std::move(dims), x->dtype});
      return {};
    }
    for (std::int64_t a : *values) {
      auto n = normalize_axis(a, rank);
      if (!n) return op_error("Pad", fmt::format("axis {} is out of range for rank {}", a, rank));
      // Duplicates are checked after normalisation, so -1 and 1 on rank 2 collide.
      if (std::find(axes.begin(), axes.end(), *n) != axes.end())
        return op_error("Pad", fmt::format("axis {} appears more than once", *n));
      axes.push_back(*n);
    }
  }
  std::vector<DimExpr> dims = x->dims;
  // Without known pad values, only the selected axes become fresh.
  if (!pads) {
    for (std::size_t a : axes) dims[a] = ctx.fresh_dim();
    ctx.set_output_tensor(0, {std::move(dims), x->dtype});
    return {};
  }
  const std::size_t m = axes.size();
  if (pads->size() != 2 * m)
    return op_error("Pad", fmt::format("pads has {} entries but {} selected axes require {}", pads->size(), m, 2 * m));
  for (std::size_t j = 0; j < m; ++j) {
    const i128 total = static_cast<i128>((*pads)[j]) + (*pads)[m + j];
    if (total > kMax) return op_error("Pad", fmt::format("total padding {} exceeds isize::MAX", i128_text(total)));
    DimExpr& d = dims[axes[j]];
    // Negative pads are accepted while the result stays at or above 0. For example, [3,4] with
    // pads {1,0,1,2} gives [5,6]. A symbolic dim with zero total padding is kept.
    if (auto c = d.as_constant()) {
      const i128 extent = *c + total;
      if (extent < 0 || extent > kMax)
        return op_error("Pad", fmt::format("inferred extent {} is outside 0..=isize::MAX", i128_text(extent)));
      d = DimExpr::constant(static_cast<std::int64_t>(extent));
    } else if (total != 0) {
      d = ctx.fresh_dim();
    }
  }
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

Status infer_grid_sample(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t rank = x->dims.size();
  if (rank <= 2) return rank_error("GridSample", kNchw, 0, rank);
  std::vector<DimExpr> dims = {x->dims[0], x->dims[1]};
  const RankedTensor* grid = ctx.tensor(1);
  // For rank 4 this copies grid dims 1 and 2 as the output's spatial dims. A grid of a different
  // rank gives fresh dims.
  for (std::size_t i = 1; i + 1 < rank; ++i)
    dims.push_back(grid && grid->dims.size() == rank ? grid->dims[i] : ctx.fresh_dim());
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

Status infer_affine_grid(HandlerContext& ctx) {
  const RankedTensor* theta = ctx.tensor(0);
  const ShapeData* size = ctx.data(1);
  // The size input must be known data with a non-empty shape. Four values [N,C,H,W] give [N,H,W,2]
  // and five give [N,D,H,W,3]. Other lengths write nothing, and v[1] is never used.
  if (!theta || !size || size->shape.empty()) return {};
  const auto& v = size->values;
  if (v.size() == 4)
    ctx.set_output_tensor(0, {{v[0], v[2], v[3], DimExpr::constant(2)}, theta->dtype});
  else if (v.size() == 5)
    ctx.set_output_tensor(0, {{v[0], v[2], v[3], v[4], DimExpr::constant(3)}, theta->dtype});
  return {};
}

}  // namespace

// One handler serves several ops. MaxPool, AveragePool and LpPool share infer_pool, and MaxUnpool
// is registered at both 9 and 11.
void register_pooling_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Conv", 1, infer_conv);
  r.register_handler("", "ConvTranspose", 1, infer_conv_transpose);
  for (const char* op : {"MaxPool", "AveragePool", "LpPool"}) r.register_handler("", op, 1, infer_pool);
  for (const char* op : {"GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"}) r.register_handler("", op, 1, infer_global_pool);
  for (std::uint64_t v : {9, 11}) r.register_handler("", "MaxUnpool", v, infer_max_unpool);
  r.register_handler("", "Pad", 1, infer_pad);
  r.register_handler("", "GridSample", 16, infer_grid_sample);
  r.register_handler("", "AffineGrid", 20, infer_affine_grid);
}

}  // namespace orvik::shape::handlers
