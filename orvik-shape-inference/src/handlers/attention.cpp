// Attention operators: contrib Attention, MultiHeadAttention, ai.onnx Attention, FusedAttention.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Exact symbolic quotient, else a new unknown dimension. Example: 768 / 3 gives 256, while a
// symbol s / 3 fails because 1 is not a multiple of 3, so a fresh dim is used.
DimExpr div_or_fresh(HandlerContext& ctx, const DimExpr& a, const DimExpr& b) {
  auto q = DimExpr::div_exact(a, b);
  return q ? std::move(*q) : ctx.fresh_dim();
}

// True when the node declares an output at position k, which makes that output optional.
bool has_output(const HandlerContext& ctx, std::size_t k) { return ctx.node.outputs.size() > k; }

}  // namespace

Status infer_contrib_attention(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  const RankedTensor* w = ctx.tensor(1);
  // An input without a ranked tensor returns success and sets no outputs, leaving them unknown.
  if (!x || !w) return {};
  if (x->dims.size() != 3 || w->dims.size() != 2)
    return op_error("Attention", fmt::format("input must be rank 3 and weights rank 2 (got input={}, weights={})",
                                             x->dims.size(), w->dims.size()));
  const std::int64_t* num_heads = attr_int(ctx, "num_heads");
  if (!num_heads) return op_error("Attention", "missing required `num_heads` attribute");
  const DimExpr heads = DimExpr::constant(*num_heads);
  DimExpr q_hidden, v_hidden;
  if (const auto* sizes = attr_ints(ctx, "qkv_hidden_sizes")) {
    if (sizes->size() != 3)
      return op_error("Attention", fmt::format("qkv_hidden_sizes must contain 3 elements, got {}", sizes->size()));
    q_hidden = DimExpr::constant((*sizes)[0]);
    v_hidden = DimExpr::constant((*sizes)[2]);
  } else {
    // Without qkv_hidden_sizes the packed weight width is split three ways, and V is taken to be
    // as wide as Q.
    q_hidden = div_or_fresh(ctx, w->dims[1], DimExpr::constant(3));
    v_hidden = q_hidden;
  }
  ctx.set_output_tensor(0, {{x->dims[0], x->dims[1], v_hidden}, x->dtype});
  if (!has_output(ctx, 1)) return {};
  // With q_hidden 768 and num_heads 12 the head size is 64.
  const DimExpr head_size = div_or_fresh(ctx, q_hidden, heads);
  DimExpr total = x->dims[1];
  const RankedTensor* past = ctx.inputs.size() >= 5 ? ctx.tensor(4) : nullptr;
  // A rank-5 past extends the sequence: a shared buffer keeps its length, two constants add (10 +
  // 4 = 14), and anything else gets a fresh dim.
  if (past && past->dims.size() == 5) {
    if (flag(ctx, "past_present_share_buffer"))
      total = past->dims[3];
    else if (past->dims[3].is_constant() && x->dims[1].is_constant())
      total = DimExpr::add(past->dims[3], x->dims[1]);
    else
      total = ctx.fresh_dim();
  }
  // The second output stacks key and value on a leading axis of 2.
  ctx.set_output_tensor(1, {{DimExpr::constant(2), x->dims[0], heads, total, head_size}, x->dtype});
  return {};
}

Status infer_multi_head_attention(HandlerContext& ctx) {
  const RankedTensor* q = ctx.tensor(0);
  const RankedTensor* k = ctx.tensor(1);
  const RankedTensor* v = ctx.tensor(2);
  if (!q || !k || !v) return {};
  if (q->dims.size() != 3)
    return op_error("MultiHeadAttention",
                    fmt::format("query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported "
                                "(got rank {})",
                                q->dims.size()));
  // key and value must share a rank of 3 or 4.
  if ((k->dims.size() != 3 && k->dims.size() != 4) || k->dims.size() != v->dims.size())
    return op_error("MultiHeadAttention",
                    fmt::format("key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 `(batch, "
                                "num_heads, kv_sequence, head_size)` (got key={}, value={})",
                                k->dims.size(), v->dims.size()));
  const std::int64_t* num_heads = attr_int(ctx, "num_heads");
  if (!num_heads) return op_error("MultiHeadAttention", "missing required `num_heads` attribute");
  const DimExpr heads = DimExpr::constant(*num_heads);
  DimExpr head_size, v_head_size, v_hidden, kv_sequence;
  // Rank-4 key and value already carry the head size on the last axis, so the hidden width is
  // heads × head size. Rank 3 instead divides the hidden width by the head count.
  if (k->dims.size() == 4) {
    head_size = k->dims[3];
    v_head_size = v->dims[3];
    v_hidden = DimExpr::mul(heads, v->dims[3]);
    kv_sequence = k->dims[2];
  } else {
    head_size = div_or_fresh(ctx, k->dims[2], heads);
    v_head_size = div_or_fresh(ctx, v->dims[2], heads);
    v_hidden = v->dims[2];
    kv_sequence = k->dims[1];
  }
  DimExpr total = kv_sequence;
  // The past is read only when the node has at least 7 inputs, so ctx.tensor(6) is never asked for
  // beyond the input list.
  const RankedTensor* past = ctx.inputs.size() >= 7 ? ctx.tensor(6) : nullptr;
  // Unlike the contrib Attention case, a symbolic past length is added symbolically instead of
  // becoming a fresh dim.
  if (past && past->dims.size() == 4) total = DimExpr::add(past->dims[2], kv_sequence);
  ctx.set_output_tensor(0, {{q->dims[0], q->dims[1], v_hidden}, q->dtype});
  ctx.set_output_tensor(1, {{q->dims[0], heads, total, head_size}, q->dtype});
  ctx.set_output_tensor(2, {{q->dims[0], heads, total, v_head_size}, v->dtype});
  // The fourth output is the query sequence against the full key length per head.
  ctx.set_output_tensor(3, {{q->dims[0], heads, q->dims[1], total}, q->dtype});
  return {};
}

Status infer_attention(HandlerContext& ctx) {
  const RankedTensor* q = ctx.tensor(0);
  const RankedTensor* k = ctx.tensor(1);
  const RankedTensor* v = ctx.tensor(2);
  if (!q || !k || !v) return {};
  const std::size_t r = q->dims.size();
  if ((r != 3 && r != 4) || k->dims.size() != r || v->dims.size() != r)
    return op_error("Attention", fmt::format("Q, K, V must all be rank 3 or 4 (got Q={}, K={}, V={})", r,
                                             k->dims.size(), v->dims.size()));
  const DimExpr& batch = q->dims[0];
  DimExpr heads, sequence, head_size, kv_heads, kv_sequence, v_head_size;
  // Rank-4 inputs are read as (batch, heads, sequence, head_size), so every size comes from the
  // tensors and no attribute is needed.
  if (r == 4) {
    heads = q->dims[1];
    sequence = q->dims[2];
    head_size = q->dims[3];
    kv_heads = k->dims[1];
    kv_sequence = k->dims[2];
    v_head_size = v->dims[3];
  } else {
    const std::int64_t* qn = attr_int(ctx, "q_num_heads");
    if (!qn) return op_error("Attention", "3D inputs require the `q_num_heads` attribute");
    const std::int64_t* kn = attr_int(ctx, "kv_num_heads");
    if (!kn) return op_error("Attention", "3D inputs require the `kv_num_heads` attribute");
    heads = DimExpr::constant(*qn);
    kv_heads = DimExpr::constant(*kn);
    sequence = q->dims[1];
    kv_sequence = k->dims[1];
    head_size = div_or_fresh(ctx, q->dims[2], heads);
    // The V head size divides by kv_heads, not the query head count. For example, V width 512 with
    // kv_num_heads 8 gives 64.
    v_head_size = div_or_fresh(ctx, v->dims[2], kv_heads);
  }
  DimExpr total = kv_sequence;
  const RankedTensor* past = ctx.inputs.size() >= 5 ? ctx.tensor(4) : nullptr;
  if (past && past->dims.size() == 4) total = DimExpr::add(past->dims[2], kv_sequence);
  if (r == 4)
    ctx.set_output_tensor(0, {{batch, heads, sequence, v_head_size}, q->dtype});
  else
    ctx.set_output_tensor(0, {{batch, sequence, DimExpr::mul(heads, v_head_size)}, q->dtype});
  ctx.set_output_tensor(1, {{batch, kv_heads, total, head_size}, q->dtype});
  ctx.set_output_tensor(2, {{batch, kv_heads, total, v_head_size}, v->dtype});
  ctx.set_output_tensor(3, {{batch, heads, sequence, total}, q->dtype});
  return {};
}

Status infer_fused_attention(HandlerContext& ctx) {
  const RankedTensor* q = ctx.tensor(0);
  const RankedTensor* k = ctx.tensor(1);
  const RankedTensor* v = ctx.tensor(2);
  if (!q || !k || !v) return {};
  std::vector<DimExpr> kt = k->dims;
  // K is transposed on its last two axes unless k_transposed is set. Rank below 2 is left alone.
  if (!flag(ctx, "k_transposed") && kt.size() >= 2) std::swap(kt[kt.size() - 1], kt[kt.size() - 2]);
  // Any error from matmul_shape returns at once. Example: q (b,s,d), k (b,t,d) → kt (b,d,t) →
  // scores (b,s,t), then with v (b,t,e) the output is (b,s,e).
  VANTRO_TRY_ASSIGN(auto scores, matmul_shape(ctx, q->dims, kt, "FusedAttention"));
  VANTRO_TRY_ASSIGN(auto out, matmul_shape(ctx, scores, v->dims, "FusedAttention"));
  ctx.set_output_tensor(0, {std::move(out), q->dtype});
  return {};
}

}  // namespace orvik::shape::handlers
