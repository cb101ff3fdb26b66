// Sequence operators.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// Returns the element tensor type of input i when that input is known to be a sequence; it returns
// null when input i has no type or is not a sequence, and otherwise passes through whatever
// as_tensor gives for the element.
const TensorType* sequence_element(const HandlerContext& ctx, std::size_t i) {
  const TypeInfo* t = ctx.type_info(i);
  if (!t || !t->as_sequence()) return nullptr;
  return t->as_sequence()->element->as_tensor();
}

// Wraps the element in a sequence-of-tensor type on output 0; a node that declares no outputs is
// left untouched.
void set_sequence(HandlerContext& ctx, TensorType element) {
  if (!ctx.outputs.empty()) ctx.outputs[0].type_info = TypeInfo::sequence(TypeInfo::tensor(std::move(element)));
}

// The element dtype comes from the dtype attribute only when that attribute lies in
// 1..kMaxModelDataType; a missing or out-of-range value keeps Float32. The element shape stays
// unknown because an empty sequence has no element to take a shape from.
Status infer_sequence_empty(HandlerContext& ctx) {
  DataType dtype = DataType::Float32;
  if (const std::int64_t* d = attr_int(ctx, "dtype"); d && *d >= 1 && *d <= ir::kMaxModelDataType)
    dtype = static_cast<DataType>(*d);
  set_sequence(ctx, TensorType{dtype, std::nullopt});
  return {};
}

// The length is always an Int64 scalar, whatever the sequence holds.
Status infer_sequence_length(HandlerContext& ctx) {
  ctx.set_output_tensor(0, {{}, DataType::Int64});
  return {};
}

Status infer_sequence_at(HandlerContext& ctx) {
  // Output 0 gets a type only when the element shape is known; a sequence of unknown-shape
  // elements leaves it untyped.
  if (const TensorType* e = sequence_element(ctx, 0); e && e->shape) ctx.set_output_tensor(0, {*e->shape, e->dtype});
  return {};
}

Status infer_sequence_erase(HandlerContext& ctx) {
  // Erasing an element leaves the element type unchanged, so the whole input sequence type is
  // copied to output 0.
  if (const TypeInfo* t = ctx.type_info(0); t && t->as_sequence() && !ctx.outputs.empty()) ctx.outputs[0].type_info = *t;
  return {};
}

Status infer_sequence_construct(HandlerContext& ctx) {
  // acc holds the merged element type so far; marked records that some present input had no ranked
  // tensor fact.
  std::optional<TensorType> acc;
  bool marked = false;
  for (std::size_t i = 0; i < ctx.inputs.size(); ++i) {
    // Absent optional inputs are skipped, while a present input without a fact cannot be merged
    // and only marks the result.
    if (!ctx.input_present(i)) continue;
    const RankedTensor* t = ctx.tensor(i);
    if (!t) {
      marked = true;
      continue;
    }
    TensorType tt{t->dtype, t->dims};
    if (!acc) {
      acc = std::move(tt);
      continue;
    }
    // Each further tensor is merged into acc; a dtype or shape conflict ends inference with the
    // error from merge_tensor_types.
    VANTRO_TRY_ASSIGN(acc, merge_tensor_types(ctx.symbols, "SequenceConstruct", *acc, tt));
  }
  // With no usable input there is nothing to emit, so the output stays untyped.
  if (!acc) return {};
  // An input of unknown shape may differ from the others, so only the dtype survives; for example,
  // inputs [2,3], unknown and [2,3] give an element with the shared dtype and no shape.
  if (marked) acc->shape.reset();
  set_sequence(ctx, std::move(*acc));
  return {};
}

Status infer_sequence_insert(HandlerContext& ctx) {
  // An unknown inserted tensor keeps only the element dtype, and an unknown sequence takes the
  // tensor type as is. When both are known they are merged, and a conflict is returned as an
  // error.
  const TensorType* e = sequence_element(ctx, 0);
  const RankedTensor* t = ctx.tensor(1);
  TensorType result;
  if (!t) {
    if (!e) return {};
    result = TensorType{e->dtype, std::nullopt};
  } else if (!e) {
    result = TensorType{t->dtype, t->dims};
  } else {
    VANTRO_TRY_ASSIGN(result, merge_tensor_types(ctx.symbols, "SequenceInsert", *e, TensorType{t->dtype, t->dims}));
  }
  set_sequence(ctx, std::move(result));
  return {};
}

Status infer_split_to_sequence(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t rank = x->dims.size();
  // A scalar has no axis to split along.
  if (rank == 0) return rank_error("SplitToSequence", "input must have rank at least 1", 0, 0);
  const std::int64_t axis_attr = attr_int_or(ctx, "axis", 0);
  // Negative axes count from the end, so axis -1 on rank 3 becomes 2; a value outside [-rank,
  // rank) yields no axis and an error.
  auto axis = normalize_axis(axis_attr, rank);
  if (!axis) return op_error("SplitToSequence", fmt::format("axis {} is outside [-{}, {})", axis_attr, rank, rank));
  const std::int64_t* keep = attr_int(ctx, "keepdims");
  std::vector<DimExpr> dims = x->dims;
  // With an explicit split input, the piece length along the axis is not known here and becomes a
  // fresh symbol. Without it, each piece has length 1 on that axis, and keepdims=0 drops the axis.
  // For example, input [4,6] on axis 1 gives [4,?], [4,1] or [4].
  if (ctx.input_present(1))
    dims[*axis] = ctx.fresh_dim();
  else if (keep && *keep == 0)
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*axis));
  else
    dims[*axis] = DimExpr::constant(1);
  set_sequence(ctx, TensorType{x->dtype, std::move(dims)});
  return {};
}

Status infer_concat_from_sequence(HandlerContext& ctx) {
  const std::int64_t* axis_attr = attr_int(ctx, "axis");
  // The axis attribute is checked before anything else, so a node without it fails even when the
  // sequence type is unknown.
  if (!axis_attr) return op_error("ConcatFromSequence", "requires the mandatory 'axis' attribute");
  const bool new_axis = flag(ctx, "new_axis");
  const TensorType* e = sequence_element(ctx, 0);
  if (!e || !e->shape) return {};
  // new_axis adds one output axis, which widens the valid axis range by one; for example, element
  // [2,3] with new_axis and axis -1 gives count 3, axis 2 and output [2,3,fresh].
  const std::size_t count = e->shape->size() + (new_axis ? 1 : 0);
  auto axis = normalize_axis(*axis_attr, count);
  if (!axis) return op_error("ConcatFromSequence", fmt::format("axis {} is outside [-{}, {})", *axis_attr, count, count));
  std::vector<DimExpr> dims = *e->shape;
  // The concatenated extent depends on the unknown sequence length, so a fresh symbol is either
  // inserted as the new axis or replaces the existing axis.
  DimExpr fresh = ctx.fresh_dim();
  if (new_axis)
    dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(*axis), std::move(fresh));
  else
    dims[*axis] = std::move(fresh);
  ctx.set_output_tensor(0, {std::move(dims), e->dtype});
  return {};
}

}  // namespace

// Every sequence handler is registered for the default domain from opset 11.
void register_sequence_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "SequenceEmpty", 11, infer_sequence_empty);
  r.register_handler("", "SequenceConstruct", 11, infer_sequence_construct);
  r.register_handler("", "SequenceLength", 11, infer_sequence_length);
  r.register_handler("", "SequenceAt", 11, infer_sequence_at);
  r.register_handler("", "SequenceInsert", 11, infer_sequence_insert);
  r.register_handler("", "SequenceErase", 11, infer_sequence_erase);
  r.register_handler("", "SplitToSequence", 11, infer_split_to_sequence);
  r.register_handler("", "ConcatFromSequence", 11, infer_concat_from_sequence);
}

}  // namespace orvik::shape::handlers
