// Registration of every builtin handler family.
#pragma once

#include "orvik/shape/registry.hpp"

namespace orvik::shape::handlers {

// Each function adds one family of operator handlers to the given registry, the way
// register_elementwise and register_linalg_handlers do.
void register_custom_op_handlers(ShapeInferenceRegistry& r);
void register_elementwise(ShapeInferenceRegistry& r);
void register_linalg_handlers(ShapeInferenceRegistry& r);
void register_norm_handlers(ShapeInferenceRegistry& r);
void register_movement(ShapeInferenceRegistry& r);
void register_transform(ShapeInferenceRegistry& r);
void register_concat_slice(ShapeInferenceRegistry& r);
void register_space_depth(ShapeInferenceRegistry& r);
void register_split_gather(ShapeInferenceRegistry& r);
void register_scatter(ShapeInferenceRegistry& r);
void register_resize(ShapeInferenceRegistry& r);
void register_losses(ShapeInferenceRegistry& r);
void register_expand_tile(ShapeInferenceRegistry& r);
void register_einsum(ShapeInferenceRegistry& r);
void register_data_ops(ShapeInferenceRegistry& r);
void register_random(ShapeInferenceRegistry& r);
void register_pooling_handlers(ShapeInferenceRegistry& r);
void register_recurrent(ShapeInferenceRegistry& r);
void register_selection(ShapeInferenceRegistry& r);
void register_signal(ShapeInferenceRegistry& r);
void register_ml_handlers(ShapeInferenceRegistry& r);
void register_sequence_handlers(ShapeInferenceRegistry& r);

// Handlers other families reuse.
Status infer_same_as_input(HandlerContext& ctx);
// Computes the result dims of a matrix product with numpy-style rank promotion. Rank-1 operands
// gain a temporary unit axis that is left out of the result, and the batch axes broadcast. It
// returns an InferenceError for a rank-0 operand, for constant contraction extents that differ, or
// for incompatible batch dims.
std::expected<std::vector<DimExpr>, InferenceError> matmul_shape(HandlerContext& ctx, const std::vector<DimExpr>& a,
                                                                 const std::vector<DimExpr>& b, std::string_view op);

}  // namespace orvik::shape::handlers
