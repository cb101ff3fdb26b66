// Matrix products, determinant and the two losses.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {

// Declared here so register_linalg_handlers can register the attention handlers alongside the
// matrix products.
Status infer_fused_attention(HandlerContext& ctx);
Status infer_attention(HandlerContext& ctx);
Status infer_contrib_attention(HandlerContext& ctx);
Status infer_multi_head_attention(HandlerContext& ctx);

std::expected<std::vector<DimExpr>, InferenceError> matmul_shape(HandlerContext& ctx, const std::vector<DimExpr>& a,
                                                                 const std::vector<DimExpr>& b, std::string_view op) {
  if (a.empty() || b.empty()) return op_error(op, "operands must have rank ≥ 1");
  std::vector<DimExpr> ap = a, bp = b;
  // A rank-1 left operand becomes [1, K] so the contraction axis is last. For example, a = [4]
  // becomes ap = [1, 4].
  if (ap.size() < 2) ap.insert(ap.begin(), DimExpr::constant(1));
  // A rank-1 right operand becomes [K, 1]. After both pads each operand has at least two axes, so
  // the end() - 2 ranges below are valid.
  if (bp.size() < 2) bp.push_back(DimExpr::constant(1));
  // The contraction check runs only when both extents are constants; symbolic extents pass
  // unchecked.
  auto ka = ap[ap.size() - 1].as_constant();
  auto kb = bp[bp.size() - 2].as_constant();
  if (ka && kb && *ka != *kb) return op_error(op, fmt::format("contraction mismatch: {} vs {}", *ka, *kb));
  // Example: [4] x [2, 4, 5] gives abatch [] and bbatch [2], which broadcast to [2].
  std::vector<DimExpr> abatch(ap.begin(), ap.end() - 2), bbatch(bp.begin(), bp.end() - 2);
  VANTRO_TRY_ASSIGN(auto out, broadcast_shapes(ctx.symbols, ctx.strict, ctx.node.op_type, abatch, bbatch));
  // Row and column extents are appended only from operands that originally had rank ≥ 2. In the
  // example above, no row is added and the column 5 is, giving [2, 5].
  if (a.size() >= 2) out.push_back(ap[ap.size() - 2]);
  if (b.size() >= 2) out.push_back(bp[bp.size() - 1]);
  return out;
}

namespace {

// Shared by the product ops whose output is a plain matmul of inputs 0 and 1, with the dtype taken
// from input 0. `name` labels contraction errors.
Status plain_product(HandlerContext& ctx, std::string_view name) {
  const RankedTensor* a = ctx.tensor(0);
  const RankedTensor* b = ctx.tensor(1);
  if (!a || !b) return {};
  VANTRO_TRY_ASSIGN(auto dims, matmul_shape(ctx, a->dims, b->dims, name));
  ctx.set_output_tensor(0, {std::move(dims), a->dtype});
  return {};
}

Status infer_matmul(HandlerContext& ctx) { return plain_product(ctx, "MatMul"); }
Status infer_fused_gemm(HandlerContext& ctx) { return plain_product(ctx, "FusedGemm"); }
Status infer_fused_matmul_bias(HandlerContext& ctx) { return plain_product(ctx, "FusedMatMulBias"); }

// Takes A from input 0, B from input 3 and the output dtype from input 7. All three must be
// ranked; the inputs between them are not read.
Status infer_qlinear_matmul(HandlerContext& ctx) {
  const RankedTensor* a = ctx.tensor(0);
  const RankedTensor* b = ctx.tensor(3);
  const RankedTensor* zp = ctx.tensor(7);
  if (!a || !b || !zp) return {};
  VANTRO_TRY_ASSIGN(auto dims, matmul_shape(ctx, a->dims, b->dims, "QLinearMatMul"));
  ctx.set_output_tensor(0, {std::move(dims), zp->dtype});
  return {};
}

// Rearranges an operand's dims before the product. Without trans_batch, the last two axes are rows
// and columns. With trans_batch, axis 0 is the rows and the middle axes become the batch. `trans`
// then swaps rows and columns. Example: [B, M, K] with trans_batch gives [M, B, K], and with trans
// as well gives [M, K, B]. Rank ≤ 1 is returned unchanged.
std::vector<DimExpr> apply_fused_transposes(const std::vector<DimExpr>& dims, bool trans, bool trans_batch) {
  const std::size_t n = dims.size();
  if (n <= 1) return dims;
  std::vector<DimExpr> out;
  if (trans_batch)
    out.assign(dims.begin() + 1, dims.end() - 1);
  else
    out.assign(dims.begin(), dims.end() - 2);
  const DimExpr& row = trans_batch ? dims[0] : dims[n - 2];
  const DimExpr& col = dims[n - 1];
  if (trans) {
    out.push_back(col);
    out.push_back(row);
  } else {
    out.push_back(row);
    out.push_back(col);
  }
  return out;
}

Status infer_fused_matmul(HandlerContext& ctx) {
  const RankedTensor* a = ctx.tensor(0);
  const RankedTensor* b = ctx.tensor(1);
  if (!a || !b) return {};
  auto ad = apply_fused_transposes(a->dims, flag(ctx, "transA"), flag(ctx, "transBatchA"));
  auto bd = apply_fused_transposes(b->dims, flag(ctx, "transB"), flag(ctx, "transBatchB"));
  VANTRO_TRY_ASSIGN(auto dims, matmul_shape(ctx, ad, bd, "FusedMatMul"));
  ctx.set_output_tensor(0, {std::move(dims), a->dtype});
  return {};
}

// Keeps the activation's dims but replaces the last one with attribute N; no other input is
// inspected. For example, [2, 7, K] with N = 64 gives [2, 7, 64]. Used for both
// BlockQuantizedMatMul and MatMulNBits.
Status infer_block_quantized_matmul(HandlerContext& ctx) {
  const RankedTensor* a = ctx.tensor(0);
  if (!a) return {};
  const std::int64_t* n = attr_int(ctx, "N");
  if (!n) return missing_attribute(ctx.node.op_type, "N");
  if (a->dims.empty()) return rank_error(ctx.node.op_type, "activation input must have rank ≥ 1", 0, 0);
  std::vector<DimExpr> dims = a->dims;
  dims.back() = DimExpr::constant(*n);
  ctx.set_output_tensor(0, {std::move(dims), a->dtype});
  return {};
}

// Both operands must be exactly rank 2. M comes from A's axis 0, or axis 1 if transA is set. N
// comes from B's axis 1, or axis 0 if transB is set. The shared inner extent is not compared, and
// inputs past index 1 are not read.
Status infer_gemm(HandlerContext& ctx) {
  const RankedTensor* a = ctx.tensor(0);
  const RankedTensor* b = ctx.tensor(1);
  if (!a || !b) return {};
  if (a->dims.size() != 2) return rank_error("Gemm", "Gemm operands must be rank-2", 0, a->dims.size());
  if (b->dims.size() != 2) return rank_error("Gemm", "Gemm operands must be rank-2", 1, b->dims.size());
  const DimExpr& m = flag(ctx, "transA") ? a->dims[1] : a->dims[0];
  const DimExpr& n = flag(ctx, "transB") ? b->dims[0] : b->dims[1];
  ctx.set_output_tensor(0, {{m, n}, a->dtype});
  return {};
}

// Drops the trailing pair of axes without checking that they are equal. For example, [3, 4, 4]
// gives [3], and a rank-2 input gives a scalar.
Status infer_det(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  if (x->dims.size() < 2) return rank_error("Det", "expected [*, M, M]", 0, x->dims.size());
  ctx.set_output_tensor(0, {std::vector<DimExpr>(x->dims.begin(), x->dims.end() - 2), x->dtype});
  return {};
}

// True only when the reduction attribute exists and is the string "none". An absent or non-string
// attribute counts as a reduced loss.
bool reduction_none(const HandlerContext& ctx) {
  const ir::Attribute* a = ctx.node.attribute("reduction");
  if (!a) return false;
  auto s = a->as_str();
  return s && *s == "none";
}

// A reduced loss is a scalar with empty dims. With reduction none, axis 1 is removed, so [N, C,
// D1, D2] gives [N, D1, D2].
Status infer_negative_log_likelihood_loss(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  if (x->dims.size() < 2)
    return rank_error("NegativeLogLikelihoodLoss", "input rank must be >= 2 (N, C, ...)", 0, x->dims.size());
  std::vector<DimExpr> dims;
  if (reduction_none(ctx)) {
    dims.push_back(x->dims[0]);
    dims.insert(dims.end(), x->dims.begin() + 2, x->dims.end());
  }
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

// An unreduced loss takes its dims from input 1 and stays unset when that input is unranked. A
// reduced loss is a scalar. The optional second output copies the input's dims and dtype.
Status infer_softmax_cross_entropy_loss(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  if (reduction_none(ctx)) {
    if (const RankedTensor* labels = ctx.tensor(1)) ctx.set_output_tensor(0, {labels->dims, x->dtype});
  } else {
    ctx.set_output_tensor(0, {{}, x->dtype});
  }
  if (ctx.node.outputs.size() >= 2) ctx.set_output_tensor(1, {x->dims, x->dtype});
  return {};
}

}  // namespace

void register_linalg_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "MatMul", 1, infer_matmul);
  r.register_handler("", "QLinearMatMul", 10, infer_qlinear_matmul);
  r.register_handler("", "Gemm", 1, infer_gemm);
  r.register_handler("", "Det", 11, infer_det);
  // BlockQuantizedMatMul and MatMulNBits share one handler, differing only in domain.
  r.register_handler("pkg.mavo", "BlockQuantizedMatMul", 1, infer_block_quantized_matmul);
  r.register_handler("com.microsoft", "MatMulNBits", 1, infer_block_quantized_matmul);
  r.register_handler("com.microsoft", "FusedMatMul", 1, infer_fused_matmul);
  r.register_handler("com.microsoft", "FusedMatMulBias", 1, infer_fused_matmul_bias);
  r.register_handler("com.microsoft", "FusedGemm", 1, infer_fused_gemm);
  r.register_handler("com.microsoft", "FusedAttention", 1, infer_fused_attention);
  // "Attention" is registered separately per domain and version, each with its own handler.
  r.register_handler("", "Attention", 23, infer_attention);
  r.register_handler("com.microsoft", "Attention", 1, infer_contrib_attention);
  r.register_handler("com.microsoft", "MultiHeadAttention", 1, infer_multi_head_attention);
}

void register_losses(ShapeInferenceRegistry& r) {
  r.register_handler("", "NegativeLogLikelihoodLoss", 12, infer_negative_log_likelihood_loss);
  r.register_handler("", "SoftmaxCrossEntropyLoss", 12, infer_softmax_cross_entropy_loss);
}

}  // namespace orvik::shape::handlers
