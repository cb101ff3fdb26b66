// Unary, predicate, comparison, broadcasting arithmetic and variadic operators, and Where.
#include <algorithm>

#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Maps an arithmetic op name to the matching DimExpr operation on one pair of element values. Add,
// Sub, Mul and Div delegate to DimExpr, while Min and Max fold only when both operands are
// constants. Any other op yields nullopt, so the caller drops the propagated data. Example: Max of
// constants 3 and 7 gives constant 7, but Max of a symbol and 7 gives nullopt.
std::optional<DimExpr> scalar_data_op(std::string_view op, const DimExpr& x, const DimExpr& y) {
  if (op == "Add") return DimExpr::add(x, y);
  if (op == "Sub") return DimExpr::sub(x, y);
  if (op == "Mul") return DimExpr::mul(x, y);
  if (op == "Div") return DimExpr::div_exact(x, y);
  if (op == "Min" || op == "Max") {
    auto a = x.as_constant();
    auto b = y.as_constant();
    if (!a || !b) return std::nullopt;
    return DimExpr::constant(op == "Min" ? std::min(*a, *b) : std::max(*a, *b));
  }
  return std::nullopt;
}

// Combines the element values of two integer shape tensors elementwise. A non-empty `shape` marks
// a vector and an empty one a scalar. Two vectors must match in length, and a scalar pairs with
// every element of a vector. Missing data, float data, empty values or any element that
// scalar_data_op rejects return nullopt. The result takes `a`'s dtype. Example: Add of vector [2,
// 3] and scalar 4 gives vector [6, 7].
std::optional<ShapeData> pairwise_shape_data(std::string_view op, const ShapeData* a, const ShapeData* b) {
  if (!a || !b || a->floats || b->floats) return std::nullopt;
  const bool av = !a->shape.empty(), bv = !b->shape.empty();
  std::vector<DimExpr> out;
  auto apply = [&](const DimExpr& x, const DimExpr& y) {
    auto r = scalar_data_op(op, x, y);
    if (!r) return false;
    out.push_back(std::move(*r));
    return true;
  };
  if (av && bv) {
    if (a->values.size() != b->values.size()) return std::nullopt;
    for (std::size_t k = 0; k < a->values.size(); ++k)
      if (!apply(a->values[k], b->values[k])) return std::nullopt;
  } else if (av) {
    // A scalar with no stored value has nothing to pair with the vector's elements, so propagation
    // is abandoned instead of reading values[0].
    if (b->values.empty()) return std::nullopt;
    for (const DimExpr& x : a->values)
      if (!apply(x, b->values[0])) return std::nullopt;
  } else if (bv) {
    if (a->values.empty()) return std::nullopt;
    for (const DimExpr& y : b->values)
      if (!apply(a->values[0], y)) return std::nullopt;
  } else {
    // When both are scalars, `out` holds exactly one element once apply succeeds, so out[0] is
    // valid and the result stays a scalar rather than a one-element vector.
    if (a->values.empty() || b->values.empty() || !apply(a->values[0], b->values[0])) return std::nullopt;
    ShapeData d = ShapeData::scalar(a->dtype, std::move(out[0]));
    return d;
  }
  return ShapeData::vector(a->dtype, std::move(out));
}

// Keeps the input's dims but always outputs Bool. Without a ranked input, no output is set.
Status infer_bool_predicate(HandlerContext& ctx) {
  if (const RankedTensor* x = ctx.tensor(0)) ctx.set_output_tensor(0, {x->dims, DataType::Bool});
  return {};
}

// Broadcasts the two input shapes and always outputs Bool. A broadcast error returns early through
// the macro, and a missing ranked input leaves the output unset.
Status infer_comparison(HandlerContext& ctx) {
  const RankedTensor* a = ctx.tensor(0);
  const RankedTensor* b = ctx.tensor(1);
  if (!a || !b) return {};
  VANTRO_TRY_ASSIGN(auto dims, broadcast_shapes(ctx, a->dims, b->dims));
  ctx.set_output_tensor(0, {std::move(dims), DataType::Bool});
  return {};
}

// Shape and data are inferred independently. The tensor output needs both inputs ranked and takes
// the first input's dtype. Element values are propagated whenever both inputs carry integer shape
// data.
Status infer_broadcast_arithmetic(HandlerContext& ctx) {
  const RankedTensor* a = ctx.tensor(0);
  const RankedTensor* b = ctx.tensor(1);
  if (a && b) {
    VANTRO_TRY_ASSIGN(auto dims, broadcast_shapes(ctx, a->dims, b->dims));
    ctx.set_output_tensor(0, {std::move(dims), a->dtype});
  }
  // ctx.node.op_type selects the scalar operation. Registered ops that scalar_data_op does not
  // handle, such as Pow or Mod, therefore set no data.
  if (auto d = pairwise_shape_data(ctx.node.op_type, ctx.data(0), ctx.data(1))) ctx.set_output_data(0, std::move(*d));
  return {};
}

// Folds broadcast_shapes left to right over the inputs that have a ranked tensor, skipping the
// others. The first ranked input seeds both dims and dtype. Element values are propagated only for
// exactly two inputs; Sum and Mean still yield none because scalar_data_op does not recognise
// them.
Status infer_variadic_broadcast(HandlerContext& ctx) {
  std::optional<RankedTensor> acc;
  for (std::size_t i = 0; i < ctx.inputs.size(); ++i) {
    const RankedTensor* t = ctx.tensor(i);
    if (!t) continue;
    if (!acc) {
      acc = *t;
      continue;
    }
    VANTRO_TRY_ASSIGN(acc->dims, broadcast_shapes(ctx, acc->dims, t->dims));
  }
  if (acc) ctx.set_output_tensor(0, std::move(*acc));
  if (ctx.inputs.size() == 2)
    if (auto d = pairwise_shape_data(ctx.node.op_type, ctx.data(0), ctx.data(1))) ctx.set_output_data(0, std::move(*d));
  return {};
}

// Broadcasts x with y first, then the condition with that result, and requires all three to be
// ranked. The output dtype comes from x.
Status infer_where(HandlerContext& ctx) {
  const RankedTensor* c = ctx.tensor(0);
  const RankedTensor* x = ctx.tensor(1);
  const RankedTensor* y = ctx.tensor(2);
  if (!c || !x || !y) return {};
  VANTRO_TRY_ASSIGN(auto xy, broadcast_shapes(ctx, x->dims, y->dims));
  VANTRO_TRY_ASSIGN(auto dims, broadcast_shapes(ctx, c->dims, xy));
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

}  // namespace

// Exported through handlers.hpp so other handler families can register it directly; the shape copy
// is done by set_same_as_input.
Status infer_same_as_input(HandlerContext& ctx) {
  set_same_as_input(ctx);
  return {};
}

void register_elementwise(ShapeInferenceRegistry& r) {
  // Each pair is an op name and the opset version it is registered at. GroupNormalization appears
  // twice so that it is registered at both versions.
  static constexpr std::pair<const char*, std::uint64_t> kUnary[] = {
      {"Relu", 1}, {"Erf", 1}, {"Tanh", 1}, {"Sigmoid", 1}, {"Sqrt", 1}, {"Exp", 1}, {"Log", 1}, {"Neg", 1},
      {"Abs", 1}, {"Sin", 1}, {"Cos", 1}, {"Reciprocal", 1}, {"Softplus", 1}, {"Softsign", 1}, {"Floor", 1},
      {"Ceil", 1}, {"Round", 1}, {"Sign", 1}, {"Acos", 7}, {"Asin", 7}, {"Atan", 7}, {"Tan", 7}, {"Acosh", 9},
      {"Asinh", 9}, {"Atanh", 9}, {"Cosh", 9}, {"Sinh", 9}, {"Clip", 1}, {"Elu", 1}, {"HardSigmoid", 1},
      {"LeakyRelu", 1}, {"Selu", 6}, {"ThresholdedRelu", 10}, {"Shrink", 9}, {"Celu", 12}, {"HardSwish", 14},
      {"Mish", 18}, {"Hardmax", 13}, {"LpNormalization", 1}, {"GroupNormalization", 18},
      {"GroupNormalization", 21}, {"Gelu", 20}, {"Swish", 24}, {"BitwiseNot", 18}, {"ReverseSequence", 10},
      {"LRN", 1}, {"MeanVarianceNormalization", 9}};
  for (auto [op, v] : kUnary) r.register_handler("", op, v, infer_same_as_input);
  // These ops are registered in the com.microsoft domain at version 1, and like the table above
  // they copy the input.
  for (const char* op : {"Gelu", "FastGelu", "BiasGelu", "QuickGelu", "Silu"})
    r.register_handler("com.microsoft", op, 1, infer_same_as_input);
  static constexpr std::pair<const char*, std::uint64_t> kArith[] = {
      {"Add", 1}, {"Sub", 1}, {"Mul", 1}, {"Div", 1}, {"Pow", 1}, {"Mod", 10}, {"BitShift", 11},
      {"BitwiseAnd", 18}, {"BitwiseOr", 18}, {"BitwiseXor", 18}, {"PRelu", 16}};
  for (auto [op, v] : kArith) r.register_handler("", op, v, infer_broadcast_arithmetic);
  static constexpr std::pair<const char*, std::uint64_t> kCompare[] = {
      {"Less", 1}, {"Greater", 1}, {"Equal", 1}, {"And", 1}, {"Or", 1}, {"Xor", 1}, {"LessOrEqual", 12},
      {"GreaterOrEqual", 12}};
  for (auto [op, v] : kCompare) r.register_handler("", op, v, infer_comparison);
  // Not, IsNaN and IsInf keep the input shape but change the dtype to Bool.
  r.register_handler("", "Not", 1, infer_bool_predicate);
  r.register_handler("", "IsNaN", 9, infer_bool_predicate);
  r.register_handler("", "IsInf", 10, infer_bool_predicate);
  for (const char* op : {"Min", "Max", "Sum", "Mean"}) r.register_handler("", op, 1, infer_variadic_broadcast);
  r.register_handler("", "Where", 1, infer_where);
}

}  // namespace orvik::shape::handlers
