// The shaping operations of a value-carrying emit, and its per-row form: each request row of a
// conditionally emitted, request-aligned output is checked, published and stored on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "pipeline/workflow/interpreter.hpp"

namespace vantro::engine::workflow {

// The value cut to its first `length` entries along `axis` (default: the last axis).
std::expected<WorkflowValue, EngineError> truncate_to_valid_length(const WorkflowValue& value, std::uint64_t length,
                                                                   std::optional<std::uint64_t> axis);
// The emit axis (default: the contract's last axis), checked against the contract's and the value's rank.
std::expected<std::size_t, EngineError> emit_axis(const metadata::TensorContract& contract,
                                                  std::span<const std::int64_t> shape,
                                                  std::optional<std::uint64_t> axis);
// A copy of `contract` whose entry on `axis` (default: its last axis) is fixed to the value's extent.
std::expected<metadata::TensorContract, EngineError> pin_emit_axis(const metadata::TensorContract& contract,
                                                                   std::span<const std::int64_t> shape,
                                                                   std::optional<std::uint64_t> axis);
// `current` followed by `next` along `axis`.
std::expected<WorkflowValue, EngineError> append_values(const WorkflowValue& current, const WorkflowValue& next,
                                                        std::uint64_t axis);

// Whether an emit to `output` runs per row.
bool emits_per_row(const WorkflowPipeline& pipeline, const metadata::EmitNode& emit,
                   const metadata::WorkflowOutputWire& output);

// Emits every row of `payload` the mask keeps (one mask or length value applies to every row).
// Returns the token id rows emitted to a token output. A failure stops at the failing row: the
// rows before it stay published, counted and stored.
std::expected<std::vector<std::vector<TokenId>>, EngineError> emit_rows(
    PassTables& tables, const metadata::EmitNode& emit, const metadata::WorkflowOutputWire& output,
    const WorkflowValue& payload, const std::vector<std::uint8_t>* mask, const std::vector<std::uint64_t>* lengths);

}  // namespace vantro::engine::workflow
