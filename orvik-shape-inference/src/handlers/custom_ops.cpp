// Contrib (com.microsoft) and in-house (pkg.mavo) operators.
#include "handlers/custom_ops.hpp"

#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {

Status infer_compressed_sparse_attention(HandlerContext& ctx);

// Builds an error that names the node's op type, the expected text and the node's actual output
// count, for example "expected 2 outputs, found 3 outputs".
std::unexpected<InferenceError> output_count_failure(const HandlerContext& ctx, std::string_view expectation) {
  return op_error(ctx.node.op_type, fmt::format("expected {}, found {} outputs", expectation, ctx.node.outputs.size()));
}

// Succeeds only when the node declares exactly n outputs; n == 1 uses the singular wording in the
// error.
Status expect_output_count(const HandlerContext& ctx, std::size_t n) {
  if (ctx.node.outputs.size() == n) return {};
  return output_count_failure(ctx, n == 1 ? std::string("1 output") : fmt::format("{} outputs", n));
}

// Has three outcomes: nullopt when input index has no ranked fact, which callers treat as a quiet
// stop; a rank error carrying the found rank when the rank differs; and otherwise a copy of the
// dims.
std::expected<std::optional<std::vector<DimExpr>>, InferenceError> expect_input_rank(const HandlerContext& ctx,
                                                                                     std::size_t index,
                                                                                     std::size_t rank) {
  const RankedTensor* t = ctx.tensor(index);
  if (!t) return std::nullopt;
  if (t->dims.size() != rank)
    return rank_error(ctx.node.op_type, fmt::format("expected rank {}", rank), index, t->dims.size());
  return t->dims;
}

// The attribute must be present and strictly positive; a missing value, zero or a negative value
// are all errors.
std::expected<std::int64_t, InferenceError> positive_int_attribute(const HandlerContext& ctx, std::string_view name) {
  const std::int64_t* v = attr_int(ctx, name);
  if (!v) return missing_attribute(ctx.node.op_type, name);
  if (*v <= 0) return op_error(ctx.node.op_type, fmt::format("{} must be positive, got {}", name, *v));
  return *v;
}

// An absent attribute yields fallback, but a present attribute that is not an integer is an error
// rather than a fallback.
std::expected<std::int64_t, InferenceError> optional_int_attribute(const HandlerContext& ctx, std::string_view name,
                                                                   std::int64_t fallback) {
  const ir::Attribute* a = ctx.node.attribute(name);
  if (!a) return fallback;
  if (const std::int64_t* v = a->as_int()) return *v;
  return op_error(ctx.node.op_type, fmt::format("{} must be an integer", name));
}

namespace {

Status infer_single_output_like_input(HandlerContext& ctx) {
  // The output count is checked first, so a node with extra outputs fails instead of getting a
  // partial result.
  VANTRO_TRY(expect_output_count(ctx, 1));
  set_same_as_input(ctx);
  return {};
}

// Output 0 copies input 0. Output 1, when declared, mirrors the state input 3 when that input is
// present and known, and falls back to input 0.
Status infer_causal_conv_with_state(HandlerContext& ctx) {
  set_same_as_input(ctx);
  if (ctx.node.outputs.size() >= 2) {
    if (ctx.input_present(3) && ctx.tensor(3))
      ctx.set_output_tensor(1, *ctx.tensor(3));
    else if (ctx.tensor(0))
      ctx.set_output_tensor(1, *ctx.tensor(0));
  }
  return {};
}

Status infer_linear_attention(HandlerContext& ctx) {
  // Both head counts default to 0, which skips output-0 inference below.
  VANTRO_TRY_ASSIGN(const std::int64_t q, optional_int_attribute(ctx, "q_num_heads", 0));
  VANTRO_TRY_ASSIGN(const std::int64_t kv, optional_int_attribute(ctx, "kv_num_heads", 0));
  const RankedTensor* query = ctx.tensor(0);
  const RankedTensor* value = ctx.tensor(2);
  // Output 0 is [batch, seq, (value width / kv) * max(q, kv)]; for example, value width 256 with
  // kv 4 gives 64 per head, and q 8 then gives 512.
  if (query && value && query->dims.size() == 3 && value->dims.size() == 3 && q >= 1 && kv >= 1) {
    auto width = DimExpr::div_exact(value->dims[2], DimExpr::constant(kv));
    // When the value width is not known to divide by kv, div_exact fails and the per-head width
    // becomes DimExpr::overflowed().
    const DimExpr v_width = width ? *width : DimExpr::overflowed();
    ctx.set_output_tensor(0, {{query->dims[0], query->dims[1], DimExpr::mul(v_width, DimExpr::constant(std::max(q, kv)))},
                              query->dtype});
  }
  // Output 1 copies input 3 only when that input is present and known.
  if (ctx.node.outputs.size() >= 2 && ctx.input_present(3) && ctx.tensor(3)) ctx.set_output_tensor(1, *ctx.tensor(3));
  return {};
}

Status infer_gather_block_quantized(HandlerContext& ctx) {
  VANTRO_TRY_ASSIGN(const std::int64_t axis, optional_int_attribute(ctx, "gather_axis", 0));
  VANTRO_TRY_ASSIGN(const std::int64_t bits, optional_int_attribute(ctx, "bits", 4));
  // Only gather_axis 0 with positive bits is inferred; any other setting leaves the output untyped
  // without error.
  if (axis != 0 || bits <= 0) return {};
  const RankedTensor* data = ctx.tensor(0);
  const RankedTensor* indices = ctx.tensor(1);
  const RankedTensor* scales = ctx.inputs.size() >= 3 ? ctx.tensor(2) : nullptr;
  // per_byte is the number of values packed in one byte, for example 8 / 4 = 2. Sub-byte element
  // dtypes already count single values, so they reset per_byte to 1.
  std::uint64_t per_byte = 8 / static_cast<std::uint64_t>(bits);
  if (data) {
    switch (data->dtype) {
      case DataType::Uint4: case DataType::Int4: case DataType::Float4E2M1: case DataType::Uint2: case DataType::Int2:
        per_byte = 1;
        break;
      default:
        break;
    }
  }
  // scales is needed because the output dtype is taken from it, and data needs rank 2 or more for
  // the slice below.
  if (!data || !indices || !scales || data->dims.size() < 2) return {};
  // The output is the indices dims, then the data dims between the first and the last, then the
  // last data dim times per_byte. For example, Uint8 data [100,16,32] with bits 4 and indices [5]
  // gives [5,16,64].
  std::vector<DimExpr> dims = indices->dims;
  dims.insert(dims.end(), data->dims.begin() + 1, data->dims.end() - 1);
  const DimExpr& last = data->dims.back();
  dims.push_back(per_byte >= 2 ? DimExpr::mul(last, DimExpr::constant(static_cast<std::int64_t>(per_byte))) : last);
  ctx.set_output_tensor(0, {std::move(dims), scales->dtype});
  return {};
}

Status infer_index_share(HandlerContext& ctx) {
  // The query must be rank 4; output 0 copies its dims and dtype.
  VANTRO_TRY_ASSIGN(auto x, expect_input_rank(ctx, 0, 4));
  if (!x) return {};
  ctx.set_output_tensor(0, {*x, ctx.tensor(0)->dtype});
  // The present-key outputs are produced only when the node declares exactly 3 outputs.
  if (ctx.node.outputs.size() != 3) return {};
  VANTRO_TRY_ASSIGN(auto k, expect_input_rank(ctx, 1, 4));
  if (!k) return {};
  // The present sequence length is key axis 2 plus past axis 2 when a rank-4 past input is known;
  // for example, past 10 and key 1 give 11. Outputs 1 and 2 get the same shape.
  DimExpr total = (*k)[2];
  if (ctx.inputs.size() >= 4)
    if (const RankedTensor* past = ctx.tensor(3); past && past->dims.size() == 4) total = DimExpr::add(past->dims[2], (*k)[2]);
  // ctx.tensor(1) is non-null here because expect_input_rank returned dims for input 1.
  RankedTensor present{{(*k)[0], (*k)[1], total, (*k)[3]}, ctx.tensor(1)->dtype};
  ctx.set_output_tensor(1, present);
  ctx.set_output_tensor(2, std::move(present));
  return {};
}

Status infer_sparse_kv_gather(HandlerContext& ctx) {
  VANTRO_TRY(expect_output_count(ctx, 1));
  VANTRO_TRY_ASSIGN(auto a, expect_input_rank(ctx, 0, 4));
  if (!a) return {};
  VANTRO_TRY_ASSIGN(auto b, expect_input_rank(ctx, 1, 4));
  if (!b) return {};
  // The rank-5 result is [a0, a1, b2, b3, a3], with the dtype taken from input 0.
  ctx.set_output_tensor(0, {{(*a)[0], (*a)[1], (*b)[2], (*b)[3], (*a)[3]}, ctx.tensor(0)->dtype});
  return {};
}

Status infer_varlen_attention(HandlerContext& ctx) {
  VANTRO_TRY(expect_output_count(ctx, 1));
  VANTRO_TRY_ASSIGN(auto q, expect_input_rank(ctx, 0, 3));
  if (!q) return {};
  VANTRO_TRY_ASSIGN(auto v, expect_input_rank(ctx, 2, 3));
  if (!v) return {};
  // The result is [q0, q1, v2], with the query's dtype.
  ctx.set_output_tensor(0, {{(*q)[0], (*q)[1], (*v)[2]}, ctx.tensor(0)->dtype});
  return {};
}

}  // namespace

Status infer_float32_like_input(HandlerContext& ctx) {
  // Keeps the dims of input 0 and forces the dtype to Float32, whatever the input dtype.
  if (const RankedTensor* x = ctx.tensor(0)) ctx.set_output_tensor(0, {x->dims, DataType::Float32});
  return {};
}

void register_custom_op_handlers(ShapeInferenceRegistry& r) {
  // Several ops share one handler across the com.microsoft, pkg.mavo and default domains; the
  // default-domain CausalConvWithState starts at opset 27.
  r.register_handler("com.microsoft", "MoE", 1, infer_single_output_like_input);
  r.register_handler("com.microsoft", "QMoE", 1, infer_single_output_like_input);
  r.register_handler("com.microsoft", "CausalConvWithState", 1, infer_causal_conv_with_state);
  r.register_handler("com.microsoft", "LinearAttention", 1, infer_linear_attention);
  r.register_handler("", "LinearAttention", 1, infer_linear_attention);
  r.register_handler("", "CausalConvWithState", 27, infer_causal_conv_with_state);
  r.register_handler("com.microsoft", "GatherBlockQuantized", 1, infer_gather_block_quantized);
  r.register_handler("com.microsoft", "RotaryEmbedding", 1, infer_same_as_input);
  r.register_handler("pkg.mavo", "BlockQuantizedMoE", 1, infer_single_output_like_input);
  r.register_handler("pkg.mavo", "SparseKvGather", 1, infer_sparse_kv_gather);
  r.register_handler("pkg.mavo", "IndexShare", 1, infer_index_share);
  r.register_handler("pkg.mavo", "KvCacheCapacityAppend", 1, infer_single_output_like_input);
  r.register_handler("pkg.mavo", "VarlenAttention", 1, infer_varlen_attention);
  r.register_handler("pkg.mavo", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
  r.register_handler("com.microsoft", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
}

}  // namespace orvik::shape::handlers
