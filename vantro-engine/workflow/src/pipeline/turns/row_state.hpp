// Row plans: a turn may run on a subset or a reordering of the request rows its inputs and session
// state were built for. A plan moves one value along its row axis as its batch layout describes;
// rows may be dropped, repeated and reordered, but never only part of a batch is moved.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::turns {

struct RowPlan {
  std::vector<std::uint64_t> selection;  // source row of each destination row
  std::uint64_t source_rows = 0;
};

// A new value; `value` is not changed. A shared value is copied whatever the plan.
std::expected<ort::OrtTensor, EngineError> apply_row_plan(const ort::OrtTensor& value,
                                                         const metadata::BatchLayout& layout, const RowPlan& plan);

// Failure contexts of the turn and of the loop runtime.
EngineError context_row_plan_input(EngineError error, std::string_view input);
EngineError context_row_plan_session_state(EngineError error, std::string_view state);
EngineError context_loop_carry_inactive_rows(EngineError error, std::string_view carry);

}  // namespace vantro::engine::turns
