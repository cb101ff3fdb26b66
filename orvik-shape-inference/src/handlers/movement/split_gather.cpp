// Split, Gather, GatherElements, GatherND and Trilu.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// The error message reports the accepted range as [-rank, rank).
std::expected<std::size_t, InferenceError> split_axis(std::string_view op, std::int64_t axis, std::size_t rank) {
  auto a = normalize_axis(axis, rank);
  if (!a) return op_error(op, fmt::format("axis {} is outside [-{}, {})", axis, rank, rank));
  return *a;
}

// The output count n comes from the node's outputs. Sizes come from the split attribute, or
// failing that from input 1. The axis extent comes from explicit sizes, num_outputs chunking, or
// an even split of a constant extent. Each output copies the input dims and replaces only the
// split axis.
Status infer_split(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t rank = x->dims.size();
  if (rank == 0) return rank_error("Split", "input must have rank at least 1", 0, 0);
  VANTRO_TRY_ASSIGN(const std::size_t axis, split_axis("Split", attr_int_or(ctx, "axis", 0), rank));
  const std::size_t n = ctx.node.outputs.size();
  const std::int64_t* num_outputs = attr_int(ctx, "num_outputs");
  if (num_outputs && *num_outputs < 1) return op_error("Split", fmt::format("num_outputs must be positive, got {}", *num_outputs));
  std::optional<std::vector<std::int64_t>> sizes = attribute_ints(ctx, "split");
  // The attribute takes precedence over input 1.
  if (!sizes && ctx.input_present(1)) sizes = input_ints(ctx, 1);
  const DimExpr& extent_dim = x->dims[axis];
  const auto extent = extent_dim.as_constant();
  std::vector<DimExpr> axis_dims;
  if (sizes) {
    // Combining sizes and num_outputs always fails. The count checks run first only to give a more
    // specific message.
    if (num_outputs) {
      if (sizes->size() != n)
        return op_error("Split", fmt::format("split provides {} sizes but the node has {} outputs", sizes->size(), n));
      if (static_cast<std::uint64_t>(*num_outputs) != n)
        return op_error("Split", fmt::format("num_outputs is {} but the node has {} outputs", *num_outputs, n));
      return op_error("Split", "split input and num_outputs cannot both be specified");
    }
    if (sizes->size() != n)
      return op_error("Split", fmt::format("split provides {} sizes but the node has {} outputs", sizes->size(), n));
    // The sum check runs only for a constant extent and non-negative sizes; the 128-bit sum avoids
    // int64 overflow.
    if (extent && std::all_of(sizes->begin(), sizes->end(), [](std::int64_t s) { return s >= 0; })) {
      __int128 sum = 0;
      for (std::int64_t s : *sizes) sum += s;
      if (sum != *extent)
        return op_error("Split", fmt::format("split sizes sum to {}, but axis extent is {}", i128_text(sum), *extent));
    }
    for (std::size_t j = 0; j < n; ++j) {
      if ((*sizes)[j] < 0) return op_error("Split", fmt::format("split size at index {} is negative: {}", j, (*sizes)[j]));
      axis_dims.push_back(DimExpr::constant((*sizes)[j]));
    }
  } else {
    if (num_outputs && static_cast<std::uint64_t>(*num_outputs) != n)
      return op_error("Split", fmt::format("num_outputs is {} but the node has {} outputs", *num_outputs, n));
    for (std::size_t j = 0; j < n; ++j) {
      // Input 1 is present but its values are unknown, so every split extent is fresh.
      if (ctx.input_present(1)) {
        axis_dims.push_back(ctx.fresh_dim());
      } else if (num_outputs) {
        const std::int64_t m = *num_outputs;
        if (!extent) {
          axis_dims.push_back(ctx.fresh_dim());
          continue;
        }
        std::int64_t sum;
        // chunk is ceil(extent/m), computed as (extent+m-1)/m, and the last output takes the
        // remainder. Example: 10 into 4 gives [3,3,3,1]; 2 into 4 gives chunk 1 and last -1, which
        // is an error.
        if (__builtin_add_overflow(*extent, m - 1, &sum)) return op_error("Split", "split chunk arithmetic overflowed");
        const std::int64_t chunk = sum / m;
        const __int128 last = static_cast<__int128>(*extent) - static_cast<__int128>(m - 1) * chunk;
        if (last < 0)
          return op_error("Split", fmt::format("cannot split axis extent {} into {} parts: the even chunk size {} leaves "
                                               "a negative final remainder",
                                               *extent, m, chunk));
        // m equals n here, because a mismatch returned earlier.
        axis_dims.push_back(DimExpr::constant(j + 1 < static_cast<std::size_t>(m) ? chunk : static_cast<std::int64_t>(last)));
      } else if (extent && n > 0 && *extent % static_cast<std::int64_t>(n) == 0) {
        axis_dims.push_back(DimExpr::constant(*extent / static_cast<std::int64_t>(n)));
      } else {
        axis_dims.push_back(ctx.fresh_dim());
      }
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<DimExpr> d = x->dims;
    d[axis] = axis_dims[j];
    ctx.set_output_tensor(j, {std::move(d), x->dtype});
  }
  return {};
}

// The output shape is data[:axis] + indices dims + data[axis+1:]; unknown indices contribute no
// dimensions. Example: data [5,6,7], axis 1 and indices [2,3] give [5,2,3,7].
Status infer_gather(HandlerContext& ctx) {
  const RankedTensor* data = ctx.tensor(0);
  if (!data) return {};
  const std::size_t rank = data->dims.size();
  if (rank == 0) return rank_error("Gather", "Gather data must have rank ≥ 1", 0, 0);
  const std::int64_t axis_attr = attr_int_or(ctx, "axis", 0);
  auto axis = normalize_axis(axis_attr, rank);
  if (!axis) return op_error("Gather", fmt::format("axis {} is out of range for rank {}", axis_attr, rank));
  std::vector<DimExpr> indices;
  if (const RankedTensor* t = ctx.tensor(1)) indices = t->dims;
  std::vector<DimExpr> out(data->dims.begin(), data->dims.begin() + static_cast<std::ptrdiff_t>(*axis));
  out.insert(out.end(), indices.begin(), indices.end());
  out.insert(out.end(), data->dims.begin() + static_cast<std::ptrdiff_t>(*axis) + 1, data->dims.end());
  ctx.set_output_tensor(0, {std::move(out), data->dtype});
  const ShapeData* values = ctx.data(0);
  const ShapeData* idx = ctx.data(1);
  // Value propagation happens only for axis 0 on rank-1 data with known values and known index
  // data.
  if (*axis != 0 || !values || values->shape.size() != 1 || !idx) return {};
  auto picks = idx->constants();
  if (!picks) return {};
  const auto count = static_cast<std::int64_t>(values->values.size());
  std::vector<DimExpr> picked;
  for (std::int64_t k : *picks) {
    // Negative indices wrap once by the element count; any index still out of range silently skips
    // propagation.
    if (k < 0) k += count;
    if (k < 0 || k >= count) return {};
    picked.push_back(values->values[static_cast<std::size_t>(k)]);
  }
  // Rank-1 indices give a vector; any other index shape gives the first picked value as a scalar
  // when one exists.
  if (idx->shape.size() == 1)
    ctx.set_output_data(0, ShapeData::vector(values->dtype, std::move(picked)));
  else if (!picked.empty())
    ctx.set_output_data(0, ShapeData::scalar(values->dtype, std::move(picked[0])));
  return {};
}

// Checks run only when data is known. The output takes the indices dimensions and the data dtype,
// and is set only when both tensors are known.
Status infer_gather_elements(HandlerContext& ctx) {
  const RankedTensor* data = ctx.tensor(0);
  const RankedTensor* indices = ctx.tensor(1);
  if (data) {
    const std::size_t r = data->dims.size();
    if (r == 0) return rank_error("GatherElements", "data must have rank at least 1", 0, 0);
    VANTRO_TRY(split_axis("GatherElements", attr_int_or(ctx, "axis", 0), r));
    if (indices && indices->dims.size() != r)
      return rank_error("GatherElements", fmt::format("indices rank must equal data rank {}", r), 1, indices->dims.size());
  }
  if (data && indices) ctx.set_output_tensor(0, {indices->dims, data->dtype});
  return {};
}

// Needs both tensors and a constant last indices dimension k. The output is data[:b] +
// indices[b:q-1] + data[b+k:]. Example: data [2,3,4], indices [2,5,1] and b=1 give [2,5,4].
Status infer_gather_nd(HandlerContext& ctx) {
  const RankedTensor* data = ctx.tensor(0);
  const RankedTensor* indices = ctx.tensor(1);
  if (!data || !indices) return {};
  const std::size_t r = data->dims.size(), q = indices->dims.size();
  if (r == 0) return rank_error("GatherND", "data must have rank at least 1", 0, 0);
  if (q == 0) return rank_error("GatherND", "indices must have rank at least 1", 1, 0);
  auto k = indices->dims.back().as_constant();
  if (!k) return {};
  const std::int64_t b = attr_int_or(ctx, "batch_dims", 0);
  if (b < 0) return op_error("GatherND", fmt::format("batch_dims must be non-negative, found {}", b));
  if (*k < 0) return op_error("GatherND", fmt::format("index tuple depth must be non-negative, found {}", *k));
  const auto ri = static_cast<std::int64_t>(r), qi = static_cast<std::int64_t>(q);
  // The constraints are b <= r, b < q and k <= r-b, which keep the three slices below within
  // bounds.
  if (ri < b || b >= qi || ri - b < *k)
    return op_error("GatherND", fmt::format("batch_dims {} and index depth {} are incompatible with data rank {} and "
                                            "indices rank {}",
                                            b, *k, r, q));
  std::vector<DimExpr> out(data->dims.begin(), data->dims.begin() + b);
  out.insert(out.end(), indices->dims.begin() + b, indices->dims.end() - 1);
  out.insert(out.end(), data->dims.begin() + b + *k, data->dims.end());
  ctx.set_output_tensor(0, {std::move(out), data->dtype});
  return {};
}

// The input must have rank >= 2, and a known k must be rank 0. The output is the input shape
// unchanged.
Status infer_trilu(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  if (x->dims.size() < 2) return rank_error("Trilu", "input must be a matrix or a batch of matrices", 0, x->dims.size());
  if (ctx.input_present(1))
    if (const RankedTensor* k = ctx.tensor(1); k && !k->dims.empty())
      return rank_error("Trilu", "k must be a scalar", 1, k->dims.size());
  ctx.set_output_tensor(0, *x);
  return {};
}

}  // namespace

void register_split_gather(ShapeInferenceRegistry& r) {
  r.register_handler("", "Split", 1, infer_split);
  r.register_handler("", "Gather", 1, infer_gather);
  r.register_handler("", "GatherElements", 1, infer_gather_elements);
  for (std::uint64_t v : {11, 12, 13}) r.register_handler("", "GatherND", v, infer_gather_nd);
  r.register_handler("", "Trilu", 14, infer_trilu);
}

}  // namespace orvik::shape::handlers
