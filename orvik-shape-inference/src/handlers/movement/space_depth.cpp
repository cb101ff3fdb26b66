// DepthToSpace and SpaceToDepth.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Returns nullptr rather than an error when the input is unknown, so callers stop silently; a
// known input must have rank 4.
std::expected<const RankedTensor*, InferenceError> expect_nchw_input(const HandlerContext& ctx, std::string_view op) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return nullptr;
  if (x->dims.size() != 4) return rank_error(op, "input must have shape [N, C, H, W]", 0, x->dims.size());
  return x;
}

// blocksize is required and must be positive. Returns (b, b*b), with the square overflow-checked
// so later multiplications start from a valid int64.
std::expected<std::pair<std::int64_t, std::int64_t>, InferenceError> read_blocksize(const HandlerContext& ctx,
                                                                                    std::string_view op) {
  const std::int64_t* b = attr_int(ctx, "blocksize");
  if (!b) return missing_attribute(op, "blocksize");
  if (*b <= 0) return op_error(op, fmt::format("blocksize must be positive, found {}", *b));
  std::int64_t b2;
  if (__builtin_mul_overflow(*b, *b, &b2)) return op_error(op, fmt::format("blocksize² overflows i64 for blocksize {}", *b));
  return std::pair{*b, b2};
}

Status infer_depth_to_space(HandlerContext& ctx) {
  VANTRO_TRY_ASSIGN(const RankedTensor* x, expect_nchw_input(ctx, "DepthToSpace"));
  if (!x) return {};
  VANTRO_TRY_ASSIGN(auto blocks, read_blocksize(ctx, "DepthToSpace"));
  const auto [b, b2] = blocks;
  // mode is only validated; DCR and CRD produce the same output shape.
  if (const ir::Attribute* mode = ctx.node.attribute("mode")) {
    auto text = mode->as_str();
    if (!text) return op_error("DepthToSpace", "mode must be the string DCR or CRD");
    if (*text != "DCR" && *text != "CRD") return op_error("DepthToSpace", fmt::format("mode must be DCR or CRD, found {}", *text));
  }
  const std::vector<DimExpr>& d = x->dims;
  DimExpr channels;
  // A constant channel count must divide by b*b. Example: C=12 and b=2 gives 3.
  if (auto c = d[1].as_constant()) {
    if (*c % b2 != 0)
      return op_error("DepthToSpace", fmt::format("channel dimension {} is not divisible by blocksize² ({})", *c, b2));
    channels = DimExpr::constant(*c / b2);
  } else {
    // For a symbolic channel count, div_exact is used when it yields an exact quotient; otherwise
    // the dimension becomes fresh.
    auto q = DimExpr::div_exact(d[1], DimExpr::constant(b2));
    channels = q ? *q : ctx.fresh_dim();
  }
  // The output is [N, C/b², H*b, W*b].
  ctx.set_output_tensor(0, {{d[0], channels, DimExpr::mul(d[2], DimExpr::constant(b)), DimExpr::mul(d[3], DimExpr::constant(b))},
                            x->dtype});
  return {};
}

Status infer_space_to_depth(HandlerContext& ctx) {
  VANTRO_TRY_ASSIGN(const RankedTensor* x, expect_nchw_input(ctx, "SpaceToDepth"));
  if (!x) return {};
  VANTRO_TRY_ASSIGN(auto blocks, read_blocksize(ctx, "SpaceToDepth"));
  const auto [b, b2] = blocks;
  const std::vector<DimExpr>& d = x->dims;
  // Constant height and width must be multiples of b; symbolic ones are not checked here.
  for (auto [index, name] : {std::pair<std::size_t, const char*>{2, "height"}, {3, "width"}})
    if (auto c = d[index].as_constant(); c && *c % b != 0)
      return op_error("SpaceToDepth", fmt::format("{} dimension {} is not divisible by blocksize ({})", name, *c, b));
  // Divides a symbolic extent exactly when possible, otherwise returns a fresh dimension.
  auto shrink = [&](const DimExpr& e) {
    auto q = DimExpr::div_exact(e, DimExpr::constant(b));
    return q ? *q : ctx.fresh_dim();
  };
  DimExpr h = shrink(d[2]);
  DimExpr w = shrink(d[3]);
  // The output is [N, C*b², H/b, W/b]; for example, [1,3,4,4] with b=2 gives [1,12,2,2].
  ctx.set_output_tensor(0, {{d[0], DimExpr::mul(d[1], DimExpr::constant(b2)), h, w}, x->dtype});
  return {};
}

}  // namespace

void register_space_depth(ShapeInferenceRegistry& r) {
  for (std::uint64_t v : {1, 11, 13}) r.register_handler("", "DepthToSpace", v, infer_depth_to_space);
  for (std::uint64_t v : {1, 13}) r.register_handler("", "SpaceToDepth", v, infer_space_to_depth);
}

}  // namespace orvik::shape::handlers
