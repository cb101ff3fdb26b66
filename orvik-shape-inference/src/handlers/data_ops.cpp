// Quantization, casts, constants, shape queries, identity, dropout and random generators.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"
#include "orvik/shape/infer.hpp"

namespace orvik::shape::handlers {
namespace {

// Validates the scale and zero-point shapes for the (de)quantize ops and returns success whenever
// a needed fact is missing. The cases are: a scalar scale with no block is per-tensor, a rank-1
// scale is per-axis, and a scale of input rank with block_size is blocked.
Status check_quantization_params(HandlerContext& ctx) {
  const std::string& op = ctx.node.op_type;
  if (ctx.inputs.size() < 2) return {};
  const RankedTensor* x = ctx.tensor(0);
  const RankedTensor* scale = ctx.tensor(1);
  if (!x || !scale) return {};
  const std::size_t r = x->dims.size(), s = scale->dims.size();
  const std::uint64_t v = ctx.opset_version("");
  std::int64_t block = 0;
  // block_size is only read from opset 21 on; earlier opsets treat it as 0.
  if (v >= 21)
    if (const std::int64_t* b = attr_int(ctx, "block_size")) block = *b;
  // The per-tensor case has nothing to compare.
  if (block == 0 && s == 0) return {};
  if (r == 0) return op_error(op, "non-scalar scale cannot quantize a scalar input");
  // The quantized axis defaults to 1.
  const std::int64_t axis_attr = attr_int_or(ctx, "axis", 1);
  auto axis = normalize_axis(axis_attr, r);
  if (!axis) return op_error(op, fmt::format("axis {} is out of range for rank {}", axis_attr, r));
  const std::size_t a = *axis;
  if (block == 0) {
    // A per-axis scale length must equal the axis extent, and the check runs only when both are
    // constants.
    if (s == 1) {
      auto len = scale->dims[0].as_constant();
      auto ext = x->dims[a].as_constant();
      if (len && ext && *len != *ext)
        return op_error(op, fmt::format("per-axis scale length {} does not match input axis {} extent {}", *len, a, *ext));
      return {};
    }
    // A full-rank scale without block_size is reported as a block_size problem on opset 21 and
    // later, and as a rank problem before that.
    if (s == r && v >= 21) return op_error(op, "blocked quantization requires a positive block_size");
    return op_error(op, fmt::format("scale rank {} must be 0, 1, or the input rank {}", s, r));
  }
  if (s != r) return op_error(op, fmt::format("blocked scale rank {} must match input rank {}", s, r));
  if (block < 0) return op_error(op, "blocked quantization requires a positive block_size");
  const RankedTensor* zero = ctx.inputs.size() >= 3 ? ctx.tensor(2) : nullptr;
  if (zero && zero->dims.size() != r)
    return op_error(op, fmt::format("blocked zero-point rank {} must match input rank {}", zero->dims.size(), r));
  // Along the quantized axis, scale and zero-point dims must equal ceil(extent / block); on other
  // axes they must equal the extent. For example, x [8,10] with axis 1 and block 4 needs [8,3].
  // __int128 keeps extent + block - 1 from overflowing, and non-constant dims are skipped.
  for (std::size_t i = 0; i < r; ++i) {
    auto c = x->dims[i].as_constant();
    if (!c) continue;
    const __int128 expected =
        i == a ? (static_cast<__int128>(*c) + block - 1) / block : static_cast<__int128>(*c);
    auto check = [&](const RankedTensor* t, const char* what) -> Status {
      if (!t) return {};
      auto got = t->dims[i].as_constant();
      if (got && static_cast<__int128>(*got) != expected)
        return op_error(op, fmt::format("blocked {} dimension {} is {}, expected {}", what, i, *got, i128_text(expected)));
      return {};
    };
    VANTRO_TRY(check(scale, "scale"));
    VANTRO_TRY(check(zero, "zero-point"));
  }
  return {};
}

Status infer_quantize_linear(HandlerContext& ctx) {
  VANTRO_TRY(check_quantization_params(ctx));
  std::optional<DataType> output_dtype;
  // output_dtype 0 means unset; any non-zero value must name a known dtype.
  if (const std::int64_t* od = attr_int(ctx, "output_dtype"); od && *od != 0) {
    output_dtype = strict_dtype(*od);
    if (!output_dtype) return op_error(ctx.node.op_type, fmt::format("unknown output_dtype {}", *od));
  }
  DataType t;
  // With a zero point, the output dtype follows it and must agree with output_dtype, and a present
  // zero point without a fact leaves the output untyped. Without a zero point, the dtype is
  // output_dtype or else Uint8.
  if (ctx.input_present(2)) {
    const RankedTensor* zp = ctx.inputs.size() >= 3 ? ctx.tensor(2) : nullptr;
    if (!zp) return {};
    t = zp->dtype;
    if (output_dtype && *output_dtype != t) return op_error("QuantizeLinear", "output_dtype does not match y_zero_point dtype");
  } else {
    t = output_dtype.value_or(DataType::Uint8);
  }
  if (const RankedTensor* x = ctx.tensor(0)) ctx.set_output_tensor(0, {x->dims, t});
  return {};
}

Status infer_dequantize_linear(HandlerContext& ctx) {
  VANTRO_TRY(check_quantization_params(ctx));
  const RankedTensor* x = ctx.tensor(0);
  const RankedTensor* scale = ctx.tensor(1);
  // The output keeps the input shape and takes the scale dtype.
  if (x && scale) ctx.set_output_tensor(0, {x->dims, scale->dtype});
  return {};
}

Status infer_dynamic_quantize_linear(HandlerContext& ctx) {
  // y keeps the input shape as Uint8, while the scale output is a Float32 scalar and the
  // zero-point output is a Uint8 scalar.
  if (const RankedTensor* x = ctx.tensor(0)) {
    ctx.set_output_tensor(0, {x->dims, DataType::Uint8});
    ctx.set_output_tensor(1, {{}, DataType::Float32});
    ctx.set_output_tensor(2, {{}, DataType::Uint8});
  }
  return {};
}

Status infer_cast(HandlerContext& ctx) {
  const std::int64_t* to = attr_int(ctx, "to");
  // The target dtype is required and must be known, even when the input is untyped.
  if (!to) return missing_attribute("Cast", "to");
  auto t = strict_dtype(*to);
  if (!t) return op_error("Cast", fmt::format("unknown target dtype {}", *to));
  if (const RankedTensor* x = ctx.tensor(0)) ctx.set_output_tensor(0, {x->dims, *t});
  // Tracked values pass through only to integer targets, with float values cleared and the dtype
  // relabelled, so chains of shape arithmetic through Cast keep their values.
  if (is_integer_type(*t))
    if (const ShapeData* d = ctx.data(0)) {
      ShapeData copy = *d;
      copy.floats.reset();
      copy.dtype = *t;
      ctx.set_output_data(0, std::move(copy));
    }
  return {};
}

Status infer_cast_like(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  const RankedTensor* like = ctx.tensor(1);
  if (x && like) ctx.set_output_tensor(0, {x->dims, like->dtype});
  return {};
}

Status infer_identity(HandlerContext& ctx) {
  set_same_as_input(ctx);
  // Identity forwards the tracked values as well as the type.
  if (const ShapeData* d = ctx.data(0)) ctx.set_output_data(0, *d);
  return {};
}

Status infer_dropout(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  ctx.set_output_tensor(0, *x);
  // The optional mask output has the input dims as Bool.
  if (ctx.node.outputs.size() >= 2) ctx.set_output_tensor(1, {x->dims, DataType::Bool});
  return {};
}

// Emits the dims slice [start, end) as a 1-D Int64 tensor and as tracked values. Negative bounds
// count from the rank, start is clamped to [0, r], and an end below start gives an empty result.
// For example, rank 4 with start -1 gives 3, and the default end 4 yields dims[3].
Status infer_shape_op(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const auto r = static_cast<std::int64_t>(x->dims.size());
  std::int64_t start = attr_int_or(ctx, "start", 0);
  start = start < 0 ? std::max<std::int64_t>(0, r + start) : std::min(start, r);
  std::int64_t end = r;
  if (const std::int64_t* e = attr_int(ctx, "end")) end = *e < 0 ? *e + r : *e;
  std::int64_t e = std::min(end, r);
  if (end < 0 || e < start) e = start;
  std::vector<DimExpr> values(x->dims.begin() + start, x->dims.begin() + e);
  ctx.set_output_tensor(0, {{DimExpr::constant(e - start)}, DataType::Int64});
  ctx.set_output_data(0, ShapeData::vector(DataType::Int64, std::move(values)));
  return {};
}

Status infer_size_op(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  // The element count is checked against INT64_MAX only when every dim is constant; symbolic dims
  // skip the check.
  if (std::all_of(x->dims.begin(), x->dims.end(), [](const DimExpr& d) { return is_const(d); })) {
    std::uint64_t n = 1;
    for (const DimExpr& d : x->dims) {
      const std::int64_t c = *d.as_constant();
      if (c < 0 || __builtin_mul_overflow(n, static_cast<std::uint64_t>(c), &n) || n > static_cast<std::uint64_t>(INT64_MAX))
        return op_error("Size", "input element count exceeds isize::MAX");
    }
  }
  ctx.set_output_tensor(0, {{}, DataType::Int64});
  // The tracked value is the product of the dims, which may be symbolic.
  ctx.set_output_data(0, ShapeData::scalar(DataType::Int64, DimExpr::product(x->dims)));
  return {};
}

Status infer_constant(HandlerContext& ctx) {
  // Attributes are tried in a fixed order: value tensor, value_int, value_ints, value_float, then
  // value_floats; the first one found decides. Only the tensor and integer forms produce tracked
  // values.
  if (const ir::Attribute* a = ctx.node.attribute("value"); a && a->as_tensor()) {
    const ir::InitializerPayload& p = *a->as_tensor();
    std::vector<DimExpr> dims;
    for (std::uint64_t d : p.dims()) dims.push_back(DimExpr::constant(static_cast<std::int64_t>(d)));
    ctx.set_output_tensor(0, {std::move(dims), p.dtype()});
    if (auto d = shape_data_from_payload(p)) ctx.set_output_data(0, std::move(*d));
    return {};
  }
  if (const std::int64_t* v = attr_int(ctx, "value_int")) {
    ctx.set_output_tensor(0, {{}, DataType::Int64});
    ctx.set_output_data(0, ShapeData::scalar(DataType::Int64, DimExpr::constant(*v)));
    return {};
  }
  if (const auto* vs = attr_ints(ctx, "value_ints")) {
    std::vector<DimExpr> values;
    for (std::int64_t v : *vs) values.push_back(DimExpr::constant(v));
    ctx.set_output_tensor(0, {{DimExpr::constant(static_cast<std::int64_t>(vs->size()))}, DataType::Int64});
    ctx.set_output_data(0, ShapeData::vector(DataType::Int64, std::move(values)));
    return {};
  }
  // value_float gives a Float32 scalar type with no tracked value.
  if (ctx.node.attribute("value_float")) {
    ctx.set_output_tensor(0, {{}, DataType::Float32});
    return {};
  }
  if (const ir::Attribute* a = ctx.node.attribute("value_floats"); a && a->as_floats()) {
    ctx.set_output_tensor(0, {{DimExpr::constant(static_cast<std::int64_t>(a->as_floats()->size()))}, DataType::Float32});
  }
  return {};
}

Status infer_constant_of_shape(HandlerContext& ctx) {
  DataType dtype = DataType::Float32;
  std::optional<DimExpr> fill;
  // The dtype and the fill value come from the value tensor, with Float32 and no fill when it is
  // absent.
  if (const ir::Attribute* a = ctx.node.attribute("value"); a && a->as_tensor()) {
    dtype = a->as_tensor()->dtype();
    if (auto d = shape_data_from_payload(*a->as_tensor()); d && !d->values.empty()) fill = d->values[0];
  }
  if (ctx.inputs.empty()) return {};
  // The shape input must be 1-D. The output dims come from its tracked values, so without them the
  // output stays untyped, and negative constant extents are rejected.
  if (const RankedTensor* s = ctx.tensor(0); s && s->dims.size() != 1)
    return rank_error("ConstantOfShape", "shape input must be a 1-D tensor", 0, s->dims.size());
  const ShapeData* d = ctx.data(0);
  if (!d) return {};
  for (const DimExpr& e : d->values)
    if (auto c = e.as_constant(); c && *c < 0)
      return op_error("ConstantOfShape", fmt::format("shape extent {} is outside 0..=isize::MAX", *c));
  ctx.set_output_tensor(0, {d->values, dtype});
  // For an integer dtype with a fill and all-constant extents, the output is tracked as n copies
  // of the fill when n ≤ kMaxTrackedElements; for example, shape [2,3] with fill 0 gives six
  // zeros. A product overflow only skips the tracking.
  if (auto consts = d->constants(); consts && is_integer_type(dtype) && fill) {
    std::int64_t n = 1;
    for (std::int64_t c : *consts)
      if (__builtin_mul_overflow(n, c, &n)) return {};
    if (n <= static_cast<std::int64_t>(kMaxTrackedElements))
      ctx.set_output_data(0, ShapeData::vector(dtype, std::vector<DimExpr>(static_cast<std::size_t>(n), *fill)));
  }
  return {};
}

Status infer_eye_like(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  // A rank-2 input is required, and a dtype attribute, when present, must name a known type that
  // overrides the input dtype.
  if (x->dims.size() != 2) return rank_error("EyeLike", "input must be a rank-2 tensor", 0, x->dims.size());
  DataType dtype = x->dtype;
  if (const std::int64_t* d = attr_int(ctx, "dtype")) {
    auto t = strict_dtype(*d);
    if (!t) return op_error("EyeLike", fmt::format("unknown output dtype {}", *d));
    dtype = *t;
  }
  ctx.set_output_tensor(0, {x->dims, dtype});
  return {};
}

Status infer_random_like(HandlerContext& ctx) {
  if (const RankedTensor* x = ctx.tensor(0))
    ctx.set_output_tensor(0, {x->dims, lenient_dtype(ctx, "dtype").value_or(x->dtype)});
  return {};
}

Status infer_random(HandlerContext& ctx) {
  // The output is typed only when the shape attribute exists; negative entries become fresh dims,
  // and the dtype defaults to Float32.
  const DataType dtype = lenient_dtype(ctx, "dtype").value_or(DataType::Float32);
  const auto* shape = attr_ints(ctx, "shape");
  if (!shape) return {};
  std::vector<DimExpr> dims;
  for (std::int64_t e : *shape) dims.push_back(e < 0 ? ctx.fresh_dim() : DimExpr::constant(e));
  ctx.set_output_tensor(0, {std::move(dims), dtype});
  return {};
}

Status infer_multinomial(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  if (x->dims.size() != 2) return rank_error("Multinomial", "expected [batch, classes]", 0, x->dims.size());
  // The output is [batch, sample_size], where sample_size defaults to 1, a negative value becomes
  // a fresh dim, and the dtype defaults to Int32.
  const DataType dtype = lenient_dtype(ctx, "dtype").value_or(DataType::Int32);
  DimExpr samples = DimExpr::constant(1);
  if (const std::int64_t* s = attr_int(ctx, "sample_size")) samples = *s < 0 ? ctx.fresh_dim() : DimExpr::constant(*s);
  ctx.set_output_tensor(0, {{x->dims[0], samples}, dtype});
  return {};
}

}  // namespace

void register_data_ops(ShapeInferenceRegistry& r) {
  r.register_handler("", "Shape", 1, infer_shape_op);
  r.register_handler("", "Size", 1, infer_size_op);
  r.register_handler("", "Constant", 1, infer_constant);
  r.register_handler("", "ConstantOfShape", 1, infer_constant_of_shape);
  r.register_handler("", "Cast", 1, infer_cast);
  r.register_handler("", "CastLike", 1, infer_cast_like);
  r.register_handler("", "Identity", 1, infer_identity);
  r.register_handler("", "Dropout", 1, infer_dropout);
  r.register_handler("", "EyeLike", 9, infer_eye_like);
  // Both quantize handlers are registered once for each listed opset version.
  for (std::uint64_t v : {10, 13, 19, 21, 23, 25}) {
    r.register_handler("", "QuantizeLinear", v, infer_quantize_linear);
    r.register_handler("", "DequantizeLinear", v, infer_dequantize_linear);
  }
  r.register_handler("", "DynamicQuantizeLinear", 11, infer_dynamic_quantize_linear);
}

void register_random(ShapeInferenceRegistry& r) {
  r.register_handler("", "RandomNormal", 1, infer_random);
  r.register_handler("", "RandomUniform", 1, infer_random);
  r.register_handler("", "RandomNormalLike", 1, infer_random_like);
  r.register_handler("", "RandomUniformLike", 1, infer_random_like);
  r.register_handler("", "Bernoulli", 15, infer_random_like);
  r.register_handler("", "Multinomial", 7, infer_multinomial);
}

}  // namespace orvik::shape::handlers
