// Normalization, GroupQueryAttention and the Reduce operators.
#include <algorithm>

#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Output 0 copies X's shape and dtype. Optional outputs 1 and 2 keep the dims before the
// normalised axis and set every dim from that axis onward to 1. For example, X [2,3,4] with axis
// -1 gives r=3, axis 2 and statistics [2,3,1].
Status infer_layer_normalization(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  ctx.set_output_tensor(0, *x);
  // r is at least 1, so the clamp's upper bound r-1 is never negative. For a rank-0 input, axis
  // clamps to 0 and the loop over stats does nothing.
  const auto r = static_cast<std::int64_t>(std::max<std::size_t>(x->dims.size(), 1));
  std::int64_t axis = attr_int_or(ctx, "axis", -1);
  if (axis < 0) axis += r;
  // Out-of-range axes are clamped rather than rejected. For example, axis 7 on rank 3 becomes 2,
  // and axis -5 becomes 0.
  axis = std::clamp<std::int64_t>(axis, 0, r - 1);
  std::vector<DimExpr> stats = x->dims;
  for (std::size_t i = static_cast<std::size_t>(axis); i < stats.size(); ++i) stats[i] = DimExpr::constant(1);
  if (ctx.node.outputs.size() >= 2) ctx.set_output_tensor(1, {stats, x->dtype});
  if (ctx.node.outputs.size() >= 3) ctx.set_output_tensor(2, {stats, x->dtype});
  return {};
}

// Outputs 0 and 3 take X's shape. Outputs 1 and 2 take X's shape with only the last dim set to 1,
// e.g. [2,8,16] gives [2,8,1]. All four are written without checking how many outputs the node
// declares.
Status infer_skip_layer_normalization(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  ctx.set_output_tensor(0, *x);
  std::vector<DimExpr> stats = x->dims;
  if (!stats.empty()) stats.back() = DimExpr::constant(1);
  ctx.set_output_tensor(1, {stats, x->dtype});
  ctx.set_output_tensor(2, {stats, x->dtype});
  ctx.set_output_tensor(3, *x);
  return {};
}

Status infer_rms_normalization(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  const RankedTensor* scale = ctx.tensor(1);
  // The shape comes from X and the element type from scale. Nothing is written unless both inputs
  // have ranked shapes.
  if (x && scale) ctx.set_output_tensor(0, {x->dims, scale->dtype});
  return {};
}

// The head size comes from the key's last dim divided by kv_num_heads when input 1 is present.
// Otherwise the query is treated as packed, and q[2] is divided by num_heads + 2*kv_num_heads. For
// example, with num_heads 8, kv 2 and q[2]=1536, packed is 12, head is 128 and output 0 is [b, s,
// 1024].
Status infer_group_query_attention(HandlerContext& ctx) {
  const RankedTensor* query = ctx.tensor(0);
  if (!query || query->dims.size() != 3) return {};
  const std::vector<DimExpr>& q = query->dims;
  const std::int64_t* h = attr_int(ctx, "num_heads");
  const std::int64_t* kv = attr_int(ctx, "kv_num_heads");
  if (!h || !kv || *h < 1 || *kv < 1) return {};
  DimExpr head;
  if (ctx.input_present(1)) {
    const RankedTensor* key = ctx.tensor(1);
    if (!key || key->dims.size() != 3) return {};
    auto d = DimExpr::div_exact(key->dims[2], DimExpr::constant(*kv));
    // When div_exact yields nothing, head takes the DimExpr::overflowed() value instead of failing
    // the node.
    head = d ? *d : DimExpr::overflowed();
    ctx.set_output_tensor(0, *query);
  } else {
    std::int64_t packed;
    std::optional<DimExpr> d;
    // Both the doubling and the addition are checked for int64 overflow. On overflow d stays
    // empty, so head falls back to overflowed().
    if (!__builtin_mul_overflow(*kv, 2, &packed) && !__builtin_add_overflow(packed, *h, &packed))
      d = DimExpr::div_exact(q[2], DimExpr::constant(packed));
    head = d ? *d : DimExpr::overflowed();
    ctx.set_output_tensor(0, {{q[0], q[1], DimExpr::mul(head, DimExpr::constant(*h))}, query->dtype});
  }
  // The two present-state outputs are only written when the node declares at least two outputs.
  if (ctx.node.outputs.size() < 2) return {};
  std::optional<std::int64_t> s;
  // Input 6 counts only when it is a scalar (empty shape) whose first value is a known constant.
  if (const ShapeData* d = ctx.data(6); d && d->shape.empty() && !d->values.empty()) s = d->values[0].as_constant();
  DimExpr total;
  const RankedTensor* past = ctx.tensor(3);
  // A rank-4 input 3 supplies its constant dim 2 as p. Any other rank, or a symbolic dim, leaves p
  // empty.
  std::optional<std::int64_t> p = past && past->dims.size() == 4 ? past->dims[2].as_constant() : std::nullopt;
  // When both values are known, the larger one is used, e.g. p=10 and s=12 give 12. Otherwise a
  // fresh symbolic dim stands for the total length.
  if (p && s)
    total = DimExpr::constant(std::max(*p, *s));
  else
    total = ctx.fresh_dim();
  // Outputs 1 and 2 share the shape [batch, kv_num_heads, total, head]. The first gets a copy and
  // the second receives the moved tensor.
  RankedTensor present{{q[0], DimExpr::constant(*kv), total, head}, query->dtype};
  ctx.set_output_tensor(1, present);
  ctx.set_output_tensor(2, std::move(present));
  return {};
}

Status infer_reduce(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t rank = x->dims.size();
  const std::int64_t* keep_attr = attr_int(ctx, "keepdims");
  // keepdims defaults to true; only an explicit value of 0 turns it off.
  const bool keepdims = !(keep_attr && *keep_attr == 0);
  const bool noop = flag(ctx, "noop_with_empty_axes");
  std::vector<std::int64_t> axes;
  // Axes come from the attribute first, then from constant values of input 1. An absent input 1
  // means no axes. If input 1 is present but its values are unknown, the handler returns without
  // writing an output.
  if (const auto* a = attr_ints(ctx, "axes")) {
    axes = *a;
  } else if (auto v = input_ints(ctx, 1)) {
    axes = std::move(*v);
  } else if (!ctx.input_present(1)) {
    axes.clear();
  } else {
    return {};
  }
  // Empty axes with noop_with_empty_axes set pass the input through unchanged. Otherwise every
  // axis is reduced.
  if (axes.empty()) {
    if (noop) {
      ctx.set_output_tensor(0, *x);
      return {};
    }
    for (std::size_t i = 0; i < rank; ++i) axes.push_back(static_cast<std::int64_t>(i));
  }
  // r is at least 1 so the clamp bound stays valid. Axes wrap once and are then clamped, e.g. -1
  // on rank 3 becomes 2 and 5 becomes 2. Duplicates only set the same flag again.
  const auto r = static_cast<std::int64_t>(std::max<std::size_t>(rank, 1));
  std::vector<bool> reduced(rank, false);
  for (std::int64_t a : axes) {
    if (a < 0) a += r;
    a = std::clamp<std::int64_t>(a, 0, r - 1);
    if (static_cast<std::size_t>(a) < rank) reduced[static_cast<std::size_t>(a)] = true;
  }
  std::vector<DimExpr> out;
  // Reduced dims are either dropped or kept as 1. For example, [2,3,4] reduced over axis 1 gives
  // [2,1,4] with keepdims and [2,4] without.
  for (std::size_t i = 0; i < rank; ++i) {
    if (!reduced[i])
      out.push_back(x->dims[i]);
    else if (keepdims)
      out.push_back(DimExpr::constant(1));
  }
  ctx.set_output_tensor(0, {std::move(out), x->dtype});
  return {};
}

}  // namespace

// Several ops share one handler. The layer-norm variants are registered under both the default
// domain and com.microsoft, and every listed Reduce operator maps to infer_reduce.
void register_norm_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "LayerNormalization", 1, infer_layer_normalization);
  r.register_handler("com.microsoft", "LayerNormalization", 1, infer_layer_normalization);
  r.register_handler("com.microsoft", "SkipLayerNormalization", 1, infer_skip_layer_normalization);
  r.register_handler("com.microsoft", "SkipSimplifiedLayerNormalization", 1, infer_skip_layer_normalization);
  r.register_handler("com.microsoft", "SimplifiedLayerNormalization", 1, infer_layer_normalization);
  r.register_handler("", "SimplifiedLayerNormalization", 1, infer_layer_normalization);
  r.register_handler("", "Softmax", 1, infer_same_as_input);
  r.register_handler("", "LogSoftmax", 1, infer_same_as_input);
  for (std::uint64_t v : {9, 14, 15}) r.register_handler("", "BatchNormalization", v, infer_same_as_input);
  r.register_handler("", "InstanceNormalization", 6, infer_same_as_input);
  r.register_handler("", "LRN", 1, infer_same_as_input);
  r.register_handler("", "MeanVarianceNormalization", 9, infer_same_as_input);
  r.register_handler("", "RMSNormalization", 23, infer_rms_normalization);
  r.register_handler("", "RotaryEmbedding", 23, infer_same_as_input);
  r.register_handler("com.microsoft", "GroupQueryAttention", 1, infer_group_query_attention);
  for (const char* op : {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
                         "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"})
    r.register_handler("", op, 1, infer_reduce);
}

}  // namespace orvik::shape::handlers
