// Relevance (non-emptiness) of expressions, decided by a depth-first search over symbolic
// derivatives and bounded by fuel counted in the expression set's cost counter.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexil/deriv.hpp"
#include "vexil/error.hpp"
#include "vexil/expr_set.hpp"

namespace vexil {

class RelevanceCache {
 public:
  using TransitionList = std::vector<std::pair<ExprRef, ExprRef>>;  // (Byte/ByteSet condition, target)

  Result<bool> is_non_empty_limited(ExprSet& set, ExprRef e, std::uint64_t fuel);
  // Uses the bounds set by the caller (`set_limits`).
  Result<bool> is_non_empty(ExprSet& set, ExprRef e);
  Result<bool> check_subsumption(ExprSet& set, DerivCache& deriv, ExprRef small, ExprRef big, std::uint64_t fuel,
                                 bool cache_failure);
  void set_limits(std::uint64_t max_fuel, std::uint64_t cost_limit) {
    max_fuel_ = max_fuel;
    cost_limit_ = cost_limit;
  }
  void set_unlimited() { set_limits(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()); }
  // The transition list of an expression (computed and cached on demand).
  const TransitionList& transitions(ExprSet& set, ExprRef e);

 private:
  VexilError fuel_error() const;
  Result<bool> repeat_tail_contained(ExprSet& set, ExprRef x, ExprRef y, ExprRef excluded);
  // Relevance of an intersection with a decimal-remainder member, or of a union holding one:
  // nothing for other expressions.
  Result<std::optional<bool>> remainder_relevance(ExprSet& set, ExprRef e);
  // Whether `others` matches some text that the remainder node `rem` matches, decided on the sets
  // of remainders the digit classes of `others` reach; nothing when a class would have to split a
  // large set of remainders.
  Result<std::optional<bool>> remainder_intersects(ExprSet& set, ExprRef others, const Expr& rem);
  // The derivatives of an expression by the ten digits and the decimal point, in that order.
  using DigitSteps = std::array<ExprRef, 11>;
  const DigitSteps& digit_steps(ExprSet& set, ExprRef e);
  void compute_transitions(ExprSet& set, ExprRef e);
  TransitionList normalize(ExprSet& set, TransitionList list);

  std::unordered_map<std::uint32_t, bool> relevance_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> subsumption_;
  std::unordered_map<std::uint32_t, TransitionList> transitions_;
  std::unordered_map<std::uint32_t, DigitSteps> digit_steps_;
  std::uint64_t max_fuel_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t cost_limit_ = std::numeric_limits<std::uint64_t>::max();
  unsigned union_depth_ = 0;  // nesting of `remainder_relevance` through unions
};

}  // namespace vexil
