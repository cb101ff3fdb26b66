/*
 * Builds InferenceError values and turns them into text. Each factory sets a Kind and fills only
 * the shared slots that message() reads for that kind, and message() switches on the kind to
 * format them. The slots are reused across kinds. a_ is the found input count, the input index,
 * the conflicting axis or the inferred rank. text_ is the expected count, the rank detail, the
 * attribute name or a free message. A change to a factory must therefore match the case for the
 * same kind in message().
 */
#include "orvik/shape/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace orvik::shape {

InferenceError InferenceError::graph_cycle() { return InferenceError(Kind::GraphCycle); }

InferenceError InferenceError::input_count(std::string op, std::string expected, std::uint64_t found) {
  InferenceError e(Kind::InputCount);
  e.op_ = std::move(op);
  // expected is text rather than a number, so a factory caller can give a range such as "2 or 3".
  e.text_ = std::move(expected);
  e.a_ = found;
  return e;
}

InferenceError InferenceError::invalid_rank(std::string op, std::string detail, std::uint64_t input,
                                            std::uint64_t rank) {
  InferenceError e(Kind::InvalidRank);
  e.op_ = std::move(op);
  e.text_ = std::move(detail);
  e.a_ = input;
  e.b_ = rank;
  return e;
}

InferenceError InferenceError::missing_attribute(std::string op, std::string attribute) {
  InferenceError e(Kind::MissingAttribute);
  e.op_ = std::move(op);
  e.text_ = std::move(attribute);
  return e;
}

InferenceError InferenceError::op(std::string op, std::string message) {
  InferenceError e(Kind::Op);
  e.op_ = std::move(op);
  e.text_ = std::move(message);
  return e;
}

InferenceError InferenceError::dim_conflict(std::uint32_t value, std::int64_t inferred, std::int64_t declared,
                                            std::uint64_t axis) {
  InferenceError e(Kind::DimConflict);
  e.value_ = value;
  e.inferred_ = inferred;
  e.declared_ = declared;
  e.a_ = axis;
  return e;
}

InferenceError InferenceError::rank_conflict(std::uint32_t value, std::uint64_t inferred, std::uint64_t declared) {
  InferenceError e(Kind::RankConflict);
  e.value_ = value;
  e.a_ = inferred;
  e.b_ = declared;
  return e;
}

InferenceError InferenceError::out_of_memory() { return InferenceError(Kind::OutOfMemory); }

std::string InferenceError::message() const {
  switch (kind_) {
    case Kind::GraphCycle:
      return "graph has a cycle; cannot order nodes for shape inference";
    case Kind::InputCount:
      // Example: op "Gemm", expected "2 or 3", found 1 prints "op `Gemm`: expected 2 or 3 inputs,
      // found 1".
      return fmt::format("op `{}`: expected {} inputs, found {}", op_, text_, a_);
    case Kind::InvalidRank:
      return fmt::format("op `{}`: input #{} has invalid rank {} ({})", op_, a_, b_, text_);
    case Kind::MissingAttribute:
      return fmt::format("op `{}`: attribute `{}` is missing or has the wrong type", op_, text_);
    case Kind::Op:
      return fmt::format("op `{}`: {}", op_, text_);
    case Kind::DimConflict:
      // value_ is printed as ValueId(n); a_ here holds the axis, not a count.
      return fmt::format("value ValueId({}): inferred dim {} conflicts with declared dim {} at axis {}", value_,
                         inferred_, declared_, a_);
    case Kind::RankConflict:
      // For this kind a_ and b_ are the inferred and declared ranks.
      return fmt::format("value ValueId({}): inferred rank {} conflicts with declared rank {}", value_, a_, b_);
    case Kind::OutOfMemory:
      return "out of memory during shape inference";
  }
  // Reached only for a kind value outside the listed enumerators, and returns an empty string.
  return {};
}

}  // namespace orvik::shape
