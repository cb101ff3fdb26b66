// CompressedSparseAttention and the row layouts of its compressed KV cache.
#include "handlers/custom_ops.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Element type and per-row width of one compressed cache row, as chosen by cache_row_layout for
// the cache_format.
struct CacheRowLayout {
  DataType dtype;
  std::int64_t width;
};

// An absent attribute defaults to 0, and negative values are rejected.
std::expected<std::int64_t, InferenceError> rope_head_dim_attribute(const HandlerContext& ctx) {
  VANTRO_TRY_ASSIGN(const std::int64_t rope, optional_int_attribute(ctx, "qk_rope_head_dim", 0));
  if (rope < 0) return op_error(ctx.node.op_type, fmt::format("qk_rope_head_dim must be non-negative, got {}", rope));
  return rope;
}

// Half a byte per element plus one byte per 32 elements, so width 128 gives 64 + 4 = 68. Widths
// not divisible by 32 fail.
std::expected<std::int64_t, InferenceError> fp4_block32_row_bytes(const HandlerContext& ctx, std::int64_t width) {
  if (width % 32 != 0) return op_error(ctx.node.op_type, fmt::format("FP4 logical width {} must be divisible by 32", width));
  return width / 2 + width / 32;
}

std::expected<CacheRowLayout, InferenceError> cache_row_layout(const HandlerContext& ctx, std::string_view format,
                                                               std::int64_t head_dim, std::int64_t rope) {
  const std::string& op = ctx.node.op_type;
  // The RoPE part is left out of the block count. head_dim 512 with rope 64 leaves 448, which is 7
  // blocks, so the width is 65*7 + 2*64 = 583. Each step is checked for int64 overflow.
  if (format == "fp8_e4m3_block64") {
    std::int64_t non_rope;
    if (__builtin_sub_overflow(head_dim, rope, &non_rope) || non_rope < 0 || non_rope % 64 != 0)
      return op_error(op, "non-RoPE head width must be non-negative and divisible by 64");
    std::int64_t blocks, ropes, width;
    if (__builtin_mul_overflow(65, non_rope / 64, &blocks) || __builtin_mul_overflow(2, rope, &ropes) ||
        __builtin_add_overflow(blocks, ropes, &width))
      return op_error(op, "FP8 cache width overflow");
    return CacheRowLayout{DataType::Uint8, width};
  }
  if (format == "fp4_e2m1_block32") {
    VANTRO_TRY_ASSIGN(const std::int64_t width, fp4_block32_row_bytes(ctx, head_dim));
    return CacheRowLayout{DataType::Uint8, width};
  }
  // f32 stores the head unpacked, so its row width is head_dim.
  if (format == "f32") return CacheRowLayout{DataType::Float32, head_dim};
  return op_error(op, fmt::format("unsupported cache_format '{}'", format));
}

}  // namespace

Status infer_compressed_sparse_attention(HandlerContext& ctx) {
  const std::string& op = ctx.node.op_type;
  // The first input must have rank 4. When its rank is unknown, no output is inferred.
  VANTRO_TRY_ASSIGN(auto x_dims, expect_input_rank(ctx, 0, 4));
  if (!x_dims) return {};
  const std::vector<DimExpr>& x = *x_dims;
  VANTRO_TRY_ASSIGN(const std::int64_t ratio, positive_int_attribute(ctx, "compression_ratio"));
  if (ratio != 4 && ratio != 128) return op_error(op, fmt::format("compression_ratio must be 4 or 128, got {}", ratio));
  // num_heads only has to be positive; its value does not enter any output shape.
  VANTRO_TRY(positive_int_attribute(ctx, "num_heads"));
  VANTRO_TRY_ASSIGN(const std::int64_t head_dim, positive_int_attribute(ctx, "head_dim"));
  VANTRO_TRY_ASSIGN(const std::int64_t rope, rope_head_dim_attribute(ctx));
  // Without a cache_format attribute the cache is f32, which compression_ratio=4 rejects further
  // down.
  std::string format = "f32";
  if (const ir::Attribute* a = ctx.node.attribute("cache_format")) {
    auto text = a->as_str();
    if (!text) return op_error(op, "cache_format must be a string");
    format = std::string(*text);
  }
  VANTRO_TRY_ASSIGN(const CacheRowLayout layout, cache_row_layout(ctx, format, head_dim, rope));
  DimExpr compressed;
  std::optional<std::int64_t> compressed_const;
  // The compressed length is the scalar data of input 9 divided by the ratio with truncation, so
  // 1000 with ratio 128 gives 7. Missing, non-scalar or negative data gives a fresh dimension.
  if (ctx.inputs.size() >= 10)
    if (const ShapeData* d = ctx.data(9); d && d->shape.empty() && !d->values.empty())
      if (auto c = d->values[0].as_constant(); c && *c >= 0) compressed_const = *c / ratio;
  compressed = compressed_const ? DimExpr::constant(*compressed_const) : ctx.fresh_dim();
  // Outputs 0 and 1 are set before the output count is checked, and both ratio branches reuse the
  // same compressed dimension.
  ctx.set_output_tensor(0, {x, DataType::Float32});
  ctx.set_output_tensor(1, {{x[0], compressed, DimExpr::constant(layout.width)}, layout.dtype});
  const std::size_t outputs = ctx.node.outputs.size();
  if (ratio == 128) {
    if (outputs != 3) return output_count_failure(ctx, "exactly 3 outputs for compression_ratio=128");
    ctx.set_output_tensor(2, {{x[0], DimExpr::constant(128), DimExpr::constant(2), DimExpr::constant(head_dim)},
                              DataType::Float32});
    return {};
  }
  // Ratio 4 adds an index cache and two Float32 state outputs with depth 8, and it accepts only
  // the FP8 cache format.
  if (outputs != 5 && outputs != 6) return output_count_failure(ctx, "5 or 6 outputs for compression_ratio=4");
  if (format != "fp8_e4m3_block64") return op_error(op, "compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
  VANTRO_TRY_ASSIGN(const std::int64_t index_heads, positive_int_attribute(ctx, "index_num_heads"));
  VANTRO_TRY_ASSIGN(const std::int64_t index_head_dim, positive_int_attribute(ctx, "index_head_dim"));
  VANTRO_TRY_ASSIGN(const std::int64_t topk, positive_int_attribute(ctx, "index_topk"));
  VANTRO_TRY_ASSIGN(const std::int64_t index_width, fp4_block32_row_bytes(ctx, index_head_dim));
  std::int64_t double_head, double_index;
  if (__builtin_mul_overflow(head_dim, 2, &double_head)) return op_error(op, "head_dim doubled width overflow");
  if (__builtin_mul_overflow(index_head_dim, 2, &double_index)) return op_error(op, "index_head_dim doubled width overflow");
  ctx.set_output_tensor(2, {{x[0], DimExpr::constant(8), DimExpr::constant(2), DimExpr::constant(double_head)},
                            DataType::Float32});
  ctx.set_output_tensor(3, {{x[0], compressed, DimExpr::constant(index_width)}, DataType::Uint8});
  ctx.set_output_tensor(4, {{x[0], DimExpr::constant(8), DimExpr::constant(2), DimExpr::constant(double_index)},
                            DataType::Float32});
  if (outputs == 6) {
    // Output 5 keeps at most index_topk entries per row, clamped to the compressed length when
    // that is known; otherwise it gets a fresh dimension.
    const DimExpr k = compressed_const ? DimExpr::constant(std::min(topk, *compressed_const)) : ctx.fresh_dim();
    ctx.set_output_tensor(5, {{x[0], DimExpr::constant(index_heads), x[1], k}, DataType::Int32});
  }
  return {};
}

}  // namespace orvik::shape::handlers
