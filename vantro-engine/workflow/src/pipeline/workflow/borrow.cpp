/*
 * Builds the engine error for borrowing a pipeline table that is already borrowed, worded by
 * whether the new borrow is exclusive.
 */
#include "pipeline/workflow/borrow.hpp"

#include <fmt/format.h>

namespace vantro::engine::workflow {

EngineError borrow_conflict(std::string_view table, bool exclusive) {
  return EngineError::message(fmt::format(
      "internal error: the workflow pipeline's {} table is already borrowed; it cannot be borrowed {} now", table,
      exclusive ? "for writing" : "for reading"));
}

}  // namespace vantro::engine::workflow
