// ArgMax/ArgMin, TopK, NonZero, NonMaxSuppression, Unique, OneHot and Compress.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// The output keeps the input rank unless keepdims is present and zero; an absent keepdims keeps
// the axis with size 1. For [2,5,7] with axis 1 the result is [2,1,7], or [2,7] with keepdims=0. A
// scalar or unshaped input sets no output.
Status infer_arg_reduce(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x || x->dims.empty()) return {};
  const std::size_t r = x->dims.size();
  const std::int64_t axis = attr_int_or(ctx, "axis", 0);
  auto a = normalize_axis(axis, r);
  if (!a) return op_error(ctx.node.op_type, fmt::format("axis {} is out of range for rank {}", axis, r));
  std::vector<DimExpr> dims = x->dims;
  const std::int64_t* keep = attr_int(ctx, "keepdims");
  if (keep && *keep == 0)
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*a));
  else
    dims[*a] = DimExpr::constant(1);
  ctx.set_output_tensor(0, {std::move(dims), DataType::Int64});
  return {};
}

// Shared by both TopK forms. k is empty when it is not a known constant, and an empty or negative
// k makes the sorted axis a fresh dimension instead of a constant.
Status top_k_core(HandlerContext& ctx, std::optional<std::int64_t> k) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x || x->dims.empty()) return {};
  const std::size_t r = x->dims.size();
  const std::int64_t axis = attr_int_or(ctx, "axis", -1);
  auto a = normalize_axis(axis, r);
  if (!a) return op_error("TopK", fmt::format("axis {} is out of range for rank {}", axis, r));
  std::vector<DimExpr> dims = x->dims;
  dims[*a] = !k || *k < 0 ? ctx.fresh_dim() : DimExpr::constant(*k);
  // dims is copied here and moved only into the indices output, so both outputs carry the same
  // dimension expressions, including the same fresh symbol.
  ctx.set_output_tensor(0, {dims, x->dtype});
  ctx.set_output_tensor(1, {std::move(dims), DataType::Int64});
  return {};
}

Status infer_top_k_attribute(HandlerContext& ctx) {
  const std::int64_t* k = attr_int(ctx, "k");
  return top_k_core(ctx, k ? std::optional<std::int64_t>(*k) : std::nullopt);
}

// k is taken from input 1 only when its data holds exactly one value; otherwise the sorted axis
// becomes a fresh dimension.
Status infer_top_k_input(HandlerContext& ctx) {
  std::optional<std::int64_t> k;
  if (ctx.inputs.size() >= 2)
    if (const ShapeData* d = ctx.data(1); d && d->values.size() == 1) k = d->values[0].as_constant();
  return top_k_core(ctx, k);
}

// The output is [input rank, fresh count], because the number of nonzero elements depends on the
// data.
Status infer_non_zero(HandlerContext& ctx) {
  if (const RankedTensor* x = ctx.tensor(0))
    ctx.set_output_tensor(0, {{DimExpr::constant(static_cast<std::int64_t>(x->dims.size())), ctx.fresh_dim()}, DataType::Int64});
  return {};
}

// Only the number of selected boxes is unknown; each row has three columns.
Status infer_non_max_suppression(HandlerContext& ctx) {
  ctx.set_output_tensor(0, {{ctx.fresh_dim(), DimExpr::constant(3)}, DataType::Int64});
  return {};
}

Status infer_unique(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  // One fresh symbol is reused for the values, indices and counts outputs, so they are known to
  // share one length.
  const DimExpr u = ctx.fresh_dim();
  DimExpr inverse;
  if (const std::int64_t* axis = attr_int(ctx, "axis")) {
    auto a = normalize_axis(*axis, x->dims.size());
    if (!a) return op_error("Unique", fmt::format("axis {} is out of range for rank {}", *axis, x->dims.size()));
    std::vector<DimExpr> dims = x->dims;
    dims[*a] = u;
    ctx.set_output_tensor(0, {std::move(dims), x->dtype});
    // With an axis, the inverse indices cover that axis only. Without one, they cover every
    // element of the flattened input, hence the product of all dims.
    inverse = x->dims[*a];
  } else {
    ctx.set_output_tensor(0, {{u}, x->dtype});
    inverse = DimExpr::product(x->dims);
  }
  ctx.set_output_tensor(1, {{u}, DataType::Int64});
  ctx.set_output_tensor(2, {{inverse}, DataType::Int64});
  ctx.set_output_tensor(3, {{u}, DataType::Int64});
  return {};
}

Status infer_one_hot(HandlerContext& ctx) {
  const RankedTensor* indices = ctx.tensor(0);
  if (!indices) return {};
  const std::size_t r = indices->dims.size();
  // Nothing is inferred without a shaped values input, because its dtype becomes the output dtype.
  const RankedTensor* values = ctx.inputs.size() >= 3 ? ctx.tensor(2) : nullptr;
  if (!values) return {};
  if (const RankedTensor* depth = ctx.tensor(1); depth && !depth->dims.empty())
    return rank_error("OneHot", "depth must be a scalar", 1, depth->dims.size());
  if (values->dims.size() != 1) return rank_error("OneHot", "values must be a rank-1 tensor of length 2", 2, values->dims.size());
  if (auto n = values->dims[0].as_constant(); n && *n != 2)
    return op_error("OneHot", fmt::format("values length must be 2, found {}", *n));
  DimExpr depth_dim;
  const ShapeData* d = ctx.data(1);
  // Depth is known only from scalar data; missing, non-scalar or empty data gives a fresh
  // dimension.
  if (!d || !d->shape.empty() || d->values.empty()) {
    depth_dim = ctx.fresh_dim();
  } else {
    depth_dim = d->values[0];
    if (auto c = depth_dim.as_constant(); c && *c <= 0) return op_error("OneHot", fmt::format("depth must be positive, found {}", *c));
  }
  // By default the depth axis is appended after all index dimensions.
  std::size_t pos = r;
  if (const std::int64_t* axis = attr_int(ctx, "axis")) {
    // The output has rank r+1, so a negative axis counts from r+1: for r=2, axis -1 gives position
    // 2 and -3 gives 0. A value below -(r+1) stays negative, and the unsigned cast turns it into a
    // huge number, so one comparison rejects both ends.
    std::int64_t p = *axis < 0 ? *axis + static_cast<std::int64_t>(r) + 1 : *axis;
    if (static_cast<std::uint64_t>(p) > r)
      return op_error("OneHot", fmt::format("axis {} is outside [-{}, {})", *axis, r + 1, r + 1));
    pos = static_cast<std::size_t>(p);
  }
  std::vector<DimExpr> dims = indices->dims;
  dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(pos), std::move(depth_dim));
  ctx.set_output_tensor(0, {std::move(dims), values->dtype});
  return {};
}

Status infer_compress(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  // The condition's rank is checked only when its shape is known; its length never constrains the
  // output.
  if (ctx.inputs.size() >= 2)
    if (const RankedTensor* c = ctx.tensor(1); c && c->dims.size() != 1)
      return rank_error("Compress", "condition must be rank 1", 1, c->dims.size());
  const std::size_t r = x->dims.size();
  // With an axis, only that dimension becomes unknown. Without one the input is flattened, so the
  // output has rank 1 and a fresh length.
  if (const std::int64_t* axis = attr_int(ctx, "axis")) {
    auto a = normalize_axis(*axis, r);
    if (!a) return op_error("Compress", fmt::format("axis {} is outside [-{}, {})", *axis, r, r));
    std::vector<DimExpr> dims = x->dims;
    dims[*a] = ctx.fresh_dim();
    ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  } else {
    ctx.set_output_tensor(0, {{ctx.fresh_dim()}, x->dtype});
  }
  return {};
}

}  // namespace

// Handlers are registered under the default domain for each listed opset. TopK 1 reads k from an
// attribute, while 10 and 11 read it from input 1.
void register_selection(ShapeInferenceRegistry& r) {
  for (std::uint64_t v : {1, 11, 12, 13}) {
    r.register_handler("", "ArgMax", v, infer_arg_reduce);
    r.register_handler("", "ArgMin", v, infer_arg_reduce);
  }
  r.register_handler("", "TopK", 1, infer_top_k_attribute);
  for (std::uint64_t v : {10, 11}) r.register_handler("", "TopK", v, infer_top_k_input);
  for (std::uint64_t v : {9, 13}) r.register_handler("", "NonZero", v, infer_non_zero);
  r.register_handler("", "NonMaxSuppression", 10, infer_non_max_suppression);
  for (std::uint64_t v : {9, 11}) {
    r.register_handler("", "OneHot", v, infer_one_hot);
    r.register_handler("", "Compress", v, infer_compress);
  }
  r.register_handler("", "Unique", 11, infer_unique);
}

}  // namespace orvik::shape::handlers
