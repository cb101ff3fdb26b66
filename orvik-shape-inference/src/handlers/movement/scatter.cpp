// Scatter, ScatterElements, ScatterND and TensorScatter.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Used for both Scatter and ScatterElements; messages use the node's own op type. Data must have
// rank >= 1 and the axis must be in range. Inputs 1 and 2, when known, must match the data rank.
// The output is the data shape and dtype unchanged.
Status infer_scatter_elements(HandlerContext& ctx) {
  const RankedTensor* data = ctx.tensor(0);
  if (!data) return {};
  const std::string& op = ctx.node.op_type;
  const std::size_t r = data->dims.size();
  if (r == 0) return rank_error(op, "data must have rank at least 1", 0, 0);
  const std::int64_t axis = attr_int_or(ctx, "axis", 0);
  // The axis is only validated here; its value plays no part in the output shape.
  if (!normalize_axis(axis, r)) return op_error(op, fmt::format("axis {} is out of range for rank {}", axis, r));
  // An input whose tensor is unknown is skipped rather than reported.
  for (std::size_t i : {1, 2})
    if (const RankedTensor* t = ctx.tensor(i); t && t->dims.size() != r)
      return rank_error(op, fmt::format("input must have the same rank {} as data", r), i, t->dims.size());
  ctx.set_output_tensor(0, *data);
  return {};
}

// The output is always the data shape. When the last indices dimension k is a constant, 0 <= k <=
// r is enforced and updates must have rank q-1+r-k. Example: data rank 3 and indices [N,2] (q=2,
// k=2) require updates of rank 2.
Status infer_scatter_nd(HandlerContext& ctx) {
  const RankedTensor* data = ctx.tensor(0);
  if (!data) return {};
  const std::size_t r = data->dims.size();
  if (r == 0) return rank_error("ScatterND", "data must have rank at least 1", 0, 0);
  if (const RankedTensor* indices = ctx.tensor(1)) {
    const std::size_t q = indices->dims.size();
    if (q == 0) return rank_error("ScatterND", "indices must have rank at least 1", 1, 0);
    if (auto k = indices->dims.back().as_constant()) {
      if (*k < 0) return op_error("ScatterND", fmt::format("indices last dimension must be non-negative, found {}", *k));
      // k has already been checked non-negative, so the unsigned comparison with the rank is
      // exact.
      if (static_cast<std::uint64_t>(*k) > r)
        return op_error("ScatterND", fmt::format("indices last dimension {} exceeds data rank {}", *k, r));
      // r - k cannot underflow because k <= r was checked just above.
      const std::size_t want = q - 1 + r - static_cast<std::size_t>(*k);
      if (const RankedTensor* updates = ctx.tensor(2); updates && updates->dims.size() != want)
        return rank_error("ScatterND", fmt::format("updates rank must be {}", want), 2, updates->dims.size());
    }
  }
  ctx.set_output_tensor(0, *data);
  return {};
}

// past_cache needs rank >= 2, and the axis must not normalize to 0. A known update must have the
// same rank. Where both dimensions are constant, they must be equal everywhere except on the axis,
// where the update may be no larger than the cache. The output is the cache shape.
Status infer_tensor_scatter(HandlerContext& ctx) {
  const RankedTensor* cache = ctx.tensor(0);
  if (!cache) return {};
  const std::size_t r = cache->dims.size();
  if (r < 2) return rank_error("TensorScatter", "past_cache must have rank at least 2 (batch and sequence)", 0, r);
  const std::int64_t* axis_attr = attr_int(ctx, "axis");
  // The default is -2, the second-to-last axis; for rank 4 it normalizes to 2.
  const std::int64_t written = axis_attr ? *axis_attr : -2;
  auto axis = normalize_axis(written, r);
  if (!axis) return op_error("TensorScatter", fmt::format("axis {} is out of range for rank {}", written, r));
  if (*axis == 0) return op_error("TensorScatter", "axis must not select the batch dimension");
  if (const RankedTensor* update = ctx.tensor(1)) {
    if (update->dims.size() != r)
      return rank_error("TensorScatter", fmt::format("update must have the same rank {} as past_cache", r), 1,
                        update->dims.size());
    for (std::size_t i = 0; i < r; ++i) {
      auto c = cache->dims[i].as_constant();
      auto u = update->dims[i].as_constant();
      // A pair with a symbolic dimension on either side is not compared.
      if (!c || !u) continue;
      if (i == *axis && *c < *u)
        return op_error("TensorScatter",
                        fmt::format("update sequence length {} exceeds cache capacity {} at axis {}", *u, *c, *axis));
      if (i != *axis && *c != *u)
        return op_error("TensorScatter", fmt::format("update dimension {} at index {} must match past_cache dimension "
                                                     "{}; only the sequence axis {} may differ",
                                                     *u, i, *c, *axis));
    }
  }
  ctx.set_output_tensor(0, *cache);
  return {};
}

}  // namespace

void register_scatter(ShapeInferenceRegistry& r) {
  r.register_handler("", "Scatter", 9, infer_scatter_elements);
  for (std::uint64_t v : {11, 13, 16}) r.register_handler("", "ScatterElements", v, infer_scatter_elements);
  for (std::uint64_t v : {11, 13, 16, 18}) r.register_handler("", "ScatterND", v, infer_scatter_nd);
  r.register_handler("", "TensorScatter", 24, infer_tensor_scatter);
}

}  // namespace orvik::shape::handlers
