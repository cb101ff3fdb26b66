// Helpers shared by the operator handlers.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/shape/broadcast.hpp"
#include "orvik/shape/error.hpp"
#include "orvik/shape/registry.hpp"
#include "orvik/shape/types.hpp"
#include "vantro/base/try.hpp"

namespace orvik::shape::handlers {

inline std::unexpected<InferenceError> op_error(std::string_view op, std::string message) {
  return std::unexpected(InferenceError::op(std::string(op), std::move(message)));
}
inline std::unexpected<InferenceError> rank_error(std::string_view op, std::string detail, std::size_t input,
                                                  std::size_t rank) {
  return std::unexpected(InferenceError::invalid_rank(std::string(op), std::move(detail), input, rank));
}
inline std::unexpected<InferenceError> missing_attribute(std::string_view op, std::string_view name) {
  return std::unexpected(InferenceError::missing_attribute(std::string(op), std::string(name)));
}

inline const std::int64_t* attr_int(const HandlerContext& ctx, std::string_view name) {
  const ir::Attribute* a = ctx.node.attribute(name);
  return a ? a->as_int() : nullptr;
}
inline std::int64_t attr_int_or(const HandlerContext& ctx, std::string_view name, std::int64_t fallback) {
  const std::int64_t* v = attr_int(ctx, name);
  return v ? *v : fallback;
}
inline const std::vector<std::int64_t>* attr_ints(const HandlerContext& ctx, std::string_view name) {
  const ir::Attribute* a = ctx.node.attribute(name);
  return a ? a->as_ints() : nullptr;
}
inline std::optional<std::vector<std::int64_t>> attribute_ints(const HandlerContext& ctx, std::string_view name) {
  if (const auto* v = attr_ints(ctx, name)) return *v;
  return std::nullopt;
}
inline const float* attr_float(const HandlerContext& ctx, std::string_view name) {
  const ir::Attribute* a = ctx.node.attribute(name);
  return a ? a->as_float() : nullptr;
}
inline std::optional<std::string_view> attr_str(const HandlerContext& ctx, std::string_view name) {
  const ir::Attribute* a = ctx.node.attribute(name);
  return a ? a->as_str() : std::nullopt;
}
// An Int attribute that is present and not 0.
inline bool flag(const HandlerContext& ctx, std::string_view name) {
  const std::int64_t* v = attr_int(ctx, name);
  return v && *v != 0;
}

// The constant values of input i: absent without data, with floats, or with a symbolic element.
inline std::optional<std::vector<std::int64_t>> input_ints(const HandlerContext& ctx, std::size_t i) {
  const ShapeData* d = ctx.data(i);
  if (!d) return std::nullopt;
  return d->constants();
}

// Normalises an axis against rank n; nothing when outside [0, n).
inline std::optional<std::size_t> normalize_axis(std::int64_t axis, std::size_t n) {
  const auto r = static_cast<std::int64_t>(n);
  const std::int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) return std::nullopt;
  return static_cast<std::size_t>(a);
}

inline bool is_const(const DimExpr& d) { return d.as_constant().has_value(); }

// A 128-bit extent as a dimension constant; "inferred extent {} is outside 0..=isize::MAX".
std::expected<std::int64_t, InferenceError> check_inferred_extent(std::string_view op, __int128 value);
std::string i128_text(__int128 value);

bool is_integer_type(DataType t);
bool is_float_type(DataType t);
// The strict element-type test: the low 32 bits of an Int attribute as a code in 1..=26.
std::optional<DataType> strict_dtype(std::int64_t raw);
// The lenient form: a signed 32-bit value in 1..=26, else nothing.
std::optional<DataType> lenient_dtype(const HandlerContext& ctx, std::string_view name);

void set_same_as_input(HandlerContext& ctx, std::size_t input = 0, std::size_t output = 0);

}  // namespace orvik::shape::handlers
