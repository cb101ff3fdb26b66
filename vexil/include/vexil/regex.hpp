// A lazily built deterministic automaton over one expression: a state is an expression, a
// transition is a derivative, and the table is indexed by byte classes that no reachable
// expression tells apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vexil/deriv.hpp"
#include "vexil/error.hpp"
#include "vexil/expr_set.hpp"
#include "vexil/front_end.hpp"
#include "vexil/relevance.hpp"

namespace vexil {

// Index shifted left by one, with a flag in bit 0 (used by the lexer).
struct StateID {
  std::uint32_t raw = 0;
  static const StateID DEAD, MISSING;
  static constexpr StateID from_index(std::uint32_t i, bool flag = false) { return StateID{(i << 1) | (flag ? 1u : 0u)}; }
  constexpr std::uint32_t index() const { return raw >> 1; }
  constexpr bool flag() const { return raw & 1u; }
  constexpr bool is_dead() const { return raw == 0; }
  constexpr bool is_valid() const { return raw != 2; }
  constexpr bool operator==(const StateID&) const = default;
  std::string debug() const;
};
inline constexpr StateID StateID::DEAD{0}, StateID::MISSING{2};

struct AlphabetInfo {
  std::array<std::uint8_t, 256> class_of_byte{};
  std::uint32_t class_count = 0;
  bool compressed = false;
};

// Byte classes of the expressions reachable from `roots`; the returned set is a copy with
// alternation factoring off and its alphabet description replaced.
std::pair<ExprSet, AlphabetInfo> compress_alphabet(const ExprSet& set, std::span<const ExprRef> roots);

class Regex {
 public:
  // The automaton of `e`; the check that its language is non-empty may spend at most `fuel`.
  static Result<Regex> new_with_fuel(const ExprSet& set, ExprRef e, std::uint64_t fuel);
  static Result<Regex> new_from_pattern(const ParserConfig& config, std::string_view pattern);
  static Result<Regex> from_pattern(std::string_view pattern) { return new_from_pattern(ParserConfig{}, pattern); }

  bool is_match(std::string_view bytes);
  // The state after `bytes` from the initial state (DEAD once no completion exists).
  StateID walk(std::string_view bytes);
  StateID transition(StateID state, std::uint8_t byte);
  // A step through the table, computing the transition when missing.
  StateID step(StateID state, std::uint8_t byte) {
    const std::size_t i = std::size_t{state.index()} * alpha_.class_count + alpha_.class_of_byte[byte];
    StateID next = transitions_[i];
    if (next == StateID::MISSING) {
      next = transition(state, byte);
      ++transitions_computed_;
      transitions_[i] = next;
    }
    return next;
  }
  bool is_accepting(StateID state);
  StateID initial() const { return initial_; }
  const AlphabetInfo& alphabet() const { return alpha_; }
  std::uint64_t transitions_computed() const { return transitions_computed_; }
  std::size_t num_states() const { return state_exprs_.size(); }
  ExprRef state_expr(StateID s) const { return state_exprs_[s.index()]; }
  const ExprSet& exprset() const { return exprs_; }

 private:
  Regex(ExprSet set, AlphabetInfo alpha) : exprs_(std::move(set)), alpha_(alpha) {}
  StateID intern(ExprRef e);

  ExprSet exprs_;
  AlphabetInfo alpha_;
  std::vector<ExprRef> state_exprs_;  // index 0 DEAD, 1 MISSING
  std::unordered_map<std::uint32_t, std::uint32_t> state_index_;
  std::vector<std::int8_t> state_accepts_;  // -1 unknown
  std::vector<StateID> transitions_;
  DerivCache deriv_;
  NextByteCache next_byte_;
  RelevanceCache relevance_;
  StateID initial_ = StateID::MISSING;
  std::uint64_t transitions_computed_ = 0;
};

}  // namespace vexil
