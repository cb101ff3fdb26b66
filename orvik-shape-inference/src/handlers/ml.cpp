// Traditional-ML operators (ai.onnx.ml) and the text operators of the default domain.
#include "handlers/custom_ops.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

bool has_attr(const HandlerContext& ctx, std::string_view name) { return ctx.node.attribute(name) != nullptr; }

// Replaces the input's last axis with the length of the rank-1 index tensor. For example, X [3,
// 10] with indices of shape [4] gives [3, 4]. A rank-0 X is rejected before the indices are
// examined, and unranked indices leave the output unset.
Status infer_array_feature_extractor(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  if (x->dims.empty()) return rank_error("ArrayFeatureExtractor", "input must have rank at least 1", 0, 0);
  const RankedTensor* idx = ctx.inputs.size() >= 2 ? ctx.tensor(1) : nullptr;
  if (!idx) return {};
  if (idx->dims.size() != 1) return rank_error("ArrayFeatureExtractor", "indices must be rank 1", 1, idx->dims.size());
  std::vector<DimExpr> dims = x->dims;
  dims.back() = idx->dims[0];
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

// Exactly one of default_string and default_int64 must be present; it selects String or Int64
// respectively. If both or neither are set, no output is produced, and otherwise the input dims
// are kept.
Status infer_category_mapper(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const bool s = has_attr(ctx, "default_string"), i = has_attr(ctx, "default_int64");
  if (s == i) return {};
  ctx.set_output_tensor(0, {x->dims, s ? DataType::String : DataType::Int64});
  return {};
}

// Picks the output dtype from the first attribute found, in fixed priority: the values_* lists,
// then values_tensor's dtype, then the default_* scalars, then default_tensor's dtype. The
// assignment inside the values_tensor condition ends the chain when that attribute holds a tensor.
// If nothing is found, no output is set; otherwise input 0's dims are copied.
Status infer_label_encoder(HandlerContext& ctx) {
  auto tensor_type = [&](std::string_view name) -> std::optional<DataType> {
    const ir::Attribute* a = ctx.node.attribute(name);
    if (!a || !a->as_tensor()) return std::nullopt;
    return a->as_tensor()->dtype();
  };
  std::optional<DataType> t;
  if (has_attr(ctx, "values_strings")) t = DataType::String;
  else if (has_attr(ctx, "values_int64s")) t = DataType::Int64;
  else if (has_attr(ctx, "values_floats")) t = DataType::Float32;
  else if ((t = tensor_type("values_tensor"))) {}
  else if (has_attr(ctx, "default_string")) t = DataType::String;
  else if (has_attr(ctx, "default_int64")) t = DataType::Int64;
  else if (has_attr(ctx, "default_float")) t = DataType::Float32;
  else t = tensor_type("default_tensor");
  if (!t) return {};
  if (const RankedTensor* x = ctx.tensor(0)) ctx.set_output_tensor(0, {x->dims, *t});
  return {};
}

// Accepts rank 1 or 2 and keeps the leading axis. The last axis gets a fresh symbol because its
// length cannot be derived from the input shape.
Status infer_string_normalizer(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  if (x->dims.size() != 1 && x->dims.size() != 2)
    return rank_error("StringNormalizer", "input must be rank 1 or 2", 0, x->dims.size());
  std::vector<DimExpr> dims = x->dims;
  dims.back() = ctx.fresh_dim();
  ctx.set_output_tensor(0, {std::move(dims), DataType::String});
  return {};
}

// The output width is the largest ngram_indexes entry plus one, so {0, 3, 1} gives width 4;
// otherwise it is a fresh symbol. A rank-1 input gives [width] and a rank-2 input gives [batch,
// width], always Float32.
Status infer_tfidf_vectorizer(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  if (r != 1 && r != 2) return rank_error("TfIdfVectorizer", "input must be rank 1 or 2", 0, r);
  std::optional<DimExpr> width;
  if (const auto* idx = attr_ints(ctx, "ngram_indexes"); idx && !idx->empty()) {
    const std::int64_t m = *std::max_element(idx->begin(), idx->end());
    // Excludes values below -1 and INT64_MAX, so m + 1 neither overflows nor goes negative; m = -1
    // gives width 0.
    if (m >= -1 && m != INT64_MAX) width = DimExpr::constant(m + 1);
  }
  if (!width) width = ctx.fresh_dim();
  if (r == 1)
    ctx.set_output_tensor(0, {{*width}, DataType::Float32});
  else
    ctx.set_output_tensor(0, {{x->dims[0], *width}, DataType::Float32});
  return {};
}

}  // namespace

void register_ml_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("ai.onnx.ml", "ArrayFeatureExtractor", 1, infer_array_feature_extractor);
  r.register_handler("ai.onnx.ml", "Binarizer", 1, infer_same_as_input);
  r.register_handler("ai.onnx.ml", "CategoryMapper", 1, infer_category_mapper);
  r.register_handler("ai.onnx.ml", "Imputer", 1, infer_same_as_input);
  // LabelEncoder version 1 reuses the CategoryMapper rule, while versions 2 and 4 use the
  // attribute-priority rule.
  r.register_handler("ai.onnx.ml", "LabelEncoder", 1, infer_category_mapper);
  for (std::uint64_t v : {2, 4}) r.register_handler("ai.onnx.ml", "LabelEncoder", v, infer_label_encoder);
  r.register_handler("ai.onnx.ml", "Normalizer", 1, infer_float32_like_input);
  r.register_handler("ai.onnx.ml", "Scaler", 1, infer_float32_like_input);
  r.register_handler("", "StringNormalizer", 10, infer_string_normalizer);
  r.register_handler("", "TfIdfVectorizer", 9, infer_tfidf_vectorizer);
}

}  // namespace orvik::shape::handlers
