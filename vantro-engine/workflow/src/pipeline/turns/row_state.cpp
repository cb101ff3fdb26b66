/*
 * Applies a row plan to one tensor according to its batch layout. Shared values are cloned,
 * request-aligned and request-expanded values have whole row blocks copied along the row axis, and
 * token-packed or runtime-sequence layouts are refused. select_rows checks the plan against the
 * tensor's shape before touching any bytes, and all size arithmetic is overflow-checked. The
 * context helpers wrap an error with the name of the input, session state or carry involved.
 */
#include "pipeline/turns/row_state.hpp"

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/values/tensor_values.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::turns {

namespace {

std::unexpected<EngineError> fail(std::string text) { return std::unexpected(EngineError::message(std::move(text))); }

std::expected<ort::OrtTensor, EngineError> select_rows(const ort::OrtTensor& value, std::uint64_t axis,
                                                       std::uint64_t factor, const RowPlan& plan) {
  const auto& shape = value.shape();
  const std::string shape_text = ort::shape_display(shape);
  if (axis >= shape.size()) return fail(fmt::format("row axis {} is outside tensor shape {}", axis, shape_text));
  const std::int64_t extent = shape[axis];
  if (extent < 0) return fail(fmt::format("row axis {} has negative extent {}", axis, extent));
  // factor 0 is refused before the modulo, so there is no division by zero.
  if (factor == 0 || static_cast<std::uint64_t>(extent) % factor != 0)
    return fail(fmt::format("row axis {} extent {} is not divisible by request expansion factor {}", axis, extent,
                            factor));
  // Each source row owns `factor` consecutive positions on the axis; extent 6 with factor 2 gives
  // 3 rows.
  const std::uint64_t rows = static_cast<std::uint64_t>(extent) / factor;
  if (rows != plan.source_rows)
    return fail(fmt::format("row plan expects {} source rows, but tensor shape {} carries {}; refuse to move only part "
                            "of a batch",
                            plan.source_rows, shape_text, rows));
  // Each selection entry must name an existing source row; repeats and any order are allowed.
  for (std::size_t d = 0; d < plan.selection.size(); ++d)
    if (plan.selection[d] >= rows)
      return fail(fmt::format("row selection maps destination {} to source row {}, but only {} rows exist", d,
                              plan.selection[d], rows));

  const auto too_large = [&] { return fail(fmt::format("tensor shape {} is too large", shape_text)); };
  // outer is the product of the extents before the axis, inner the product after it.
  std::uint64_t inner = 1, outer = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) return fail(fmt::format("tensor shape {} has negative extent {}", shape_text, shape[i]));
    if (i == axis) continue;
    std::uint64_t& product = i < axis ? outer : inner;
    if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(shape[i]), &product)) return too_large();
  }
  // block is the bytes of one source row, slice the bytes of one outer index across all rows, and
  // out_rows the new axis extent. For shape [2, 6, 4], axis 1, factor 2, 4-byte elements and
  // selection {2, 0}: block 32, slice 96, out_rows 4, total 128 bytes, result shape [2, 4, 4].
  std::uint64_t block = 0, slice = 0, out_rows = 0, total = 0;
  if (__builtin_mul_overflow(factor, inner, &block) ||
      __builtin_mul_overflow(block, ort::element_size(value.element_type()), &block) ||
      __builtin_mul_overflow(rows, block, &slice) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(plan.selection.size()), factor, &out_rows) ||
      out_rows > static_cast<std::uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(plan.selection.size()), block, &total) ||
      __builtin_mul_overflow(total, outer, &total) || total > SIZE_MAX)
    return too_large();

  VANTRO_TRY_ASSIGN_CONTEXT(auto host, value.memory_device(), EngineError);
  // Bytes are read directly below, so the tensor must be in host-accessible memory.
  if (!host) return fail("row-scoped tensor must be host-accessible");
  VANTRO_TRY_ASSIGN_CONTEXT(auto bytes, value.as_bytes(), EngineError);

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  // For each outer index, copies the selected rows' blocks in selection order; source offset = o *
  // slice + source * block.
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (std::uint64_t source : plan.selection) {
      const auto* from = bytes.data() + o * slice + source * block;
      out.insert(out.end(), from, from + block);
    }
  }
  std::vector<std::int64_t> out_shape = shape;
  out_shape[axis] = static_cast<std::int64_t>(out_rows);
  auto tensor = ort::OrtTensor::from_raw_bytes(std::move(out), std::move(out_shape), value.element_type());
  if (!tensor) return std::unexpected(EngineError(std::move(tensor.error())).with_context("construct selected row-scoped tensor"));
  return std::move(*tensor);
}

}  // namespace

std::expected<ort::OrtTensor, EngineError> apply_row_plan(const ort::OrtTensor& value,
                                                         const metadata::BatchLayout& layout, const RowPlan& plan) {
  // A base::Failure raised inside is turned into an EngineError instead of escaping.
  return base::guard(
      [](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
      [&]() -> std::expected<ort::OrtTensor, EngineError> {
        // A shared value is cloned whatever the plan says.
        if (std::holds_alternative<metadata::SharedLayout>(layout)) return values::clone_ort_value(value);
        if (std::holds_alternative<metadata::TokenPacked>(layout))
          return fail("cannot apply a positional row plan to token-packed storage without rebuilding its ownership "
                      "companions; decline shared batching before mutation");
        if (std::holds_alternative<metadata::RuntimeSequenceState>(layout))
          return fail("cannot apply a positional row plan to runtime sequence state without a typed row state carrier; "
                      "decline shared batching before mutation");
        // Request-aligned storage is treated as expansion factor 1.
        if (const auto* a = std::get_if<metadata::RequestAligned>(&layout)) return select_rows(value, a->axis, 1, plan);
        // Any layout not matched above is read as RequestExpanded.
        const auto& e = std::get<metadata::RequestExpanded>(layout);
        return select_rows(value, e.axis, e.factor, plan);
      });
}

EngineError context_row_plan_input(EngineError error, std::string_view input) {
  return std::move(error).with_context(fmt::format("apply row plan to workflow input '{}'", input));
}

EngineError context_row_plan_session_state(EngineError error, std::string_view state) {
  return std::move(error).with_context(fmt::format("apply row plan to session state '{}'", state));
}

EngineError context_loop_carry_inactive_rows(EngineError error, std::string_view carry) {
  return std::move(error).with_context(fmt::format("workflow loop carry '{}' cannot preserve inactive rows", carry));
}

}  // namespace vantro::engine::turns
