// Multidirectional broadcasting of symbolic dimensions, and merging of types that must describe
// the same thing.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "orvik/shape/error.hpp"
#include "orvik/shape/registry.hpp"
#include "orvik/shape/types.hpp"

namespace orvik::shape {

// The SymbolTable is taken by non-const reference, so the call can change it. strict and op come
// from the caller, and a failure comes back as an InferenceError.
std::expected<DimExpr, InferenceError> broadcast_dim(SymbolTable& symbols, bool strict, std::string_view op,
                                                     const DimExpr& a, const DimExpr& b);
// Same contract as broadcast_dim, for whole dimension lists a and b.
std::expected<std::vector<DimExpr>, InferenceError> broadcast_shapes(SymbolTable& symbols, bool strict,
                                                                     std::string_view op,
                                                                     const std::vector<DimExpr>& a,
                                                                     const std::vector<DimExpr>& b);
// Overloads taking a HandlerContext in place of the table, the strict flag and the op name.
std::expected<DimExpr, InferenceError> broadcast_dim(HandlerContext& ctx, const DimExpr& a, const DimExpr& b);
std::expected<std::vector<DimExpr>, InferenceError> broadcast_shapes(HandlerContext& ctx,
                                                                     const std::vector<DimExpr>& a,
                                                                     const std::vector<DimExpr>& b);

// Both merges return the merged value or an InferenceError; merge_type_info works on TypeInfo,
// merge_tensor_types on TensorType.
std::expected<TypeInfo, InferenceError> merge_type_info(SymbolTable& symbols, std::string_view op, const TypeInfo& a,
                                                        const TypeInfo& b);
std::expected<TensorType, InferenceError> merge_tensor_types(SymbolTable& symbols, std::string_view op,
                                                             const TensorType& a, const TensorType& b);

}  // namespace orvik::shape
