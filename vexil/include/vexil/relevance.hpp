// Relevance (non-emptiness) of expressions, decided by a depth-first search over symbolic
// derivatives and bounded by fuel counted in the expression set's cost counter.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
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
  void compute_transitions(ExprSet& set, ExprRef e);
  TransitionList normalize(ExprSet& set, TransitionList list);

  std::unordered_map<std::uint32_t, bool> relevance_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> subsumption_;
  std::unordered_map<std::uint32_t, TransitionList> transitions_;
  std::uint64_t max_fuel_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t cost_limit_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace vexil
