// Attribute and rank checks shared by the contrib and in-house handlers.
#pragma once

#include "handlers/common.hpp"

namespace orvik::shape::handlers {

// Builds an error that pairs an expectation text with the node's actual output count.
std::unexpected<InferenceError> output_count_failure(const HandlerContext& ctx, std::string_view expectation);
// Succeeds only for exactly n declared outputs.
Status expect_output_count(const HandlerContext& ctx, std::size_t n);
// Returns nullopt when the input has no fact, an error when the rank differs, and otherwise the
// dims.
std::expected<std::optional<std::vector<DimExpr>>, InferenceError> expect_input_rank(const HandlerContext& ctx,
                                                                                     std::size_t index,
                                                                                     std::size_t rank);
// A missing or non-positive value is an error.
std::expected<std::int64_t, InferenceError> positive_int_attribute(const HandlerContext& ctx, std::string_view name);
// Gives fallback when the attribute is absent and an error when it is not an integer.
std::expected<std::int64_t, InferenceError> optional_int_attribute(const HandlerContext& ctx, std::string_view name,
                                                                   std::int64_t fallback);
// Keeps the dims of input 0 and uses Float32.
Status infer_float32_like_input(HandlerContext& ctx);

}  // namespace orvik::shape::handlers
