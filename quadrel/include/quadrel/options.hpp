// Plain records shared by the grammar compilers and the constraint engine.
#pragma once

#include <cstdint>

namespace quadrel {

// The options a Lark grammar sets with its %quadrel declaration.
struct QuadrelOptions {
  bool no_forcing = false;
  bool allow_invalid_utf8 = false;
  bool allow_initial_skip = false;
  bool operator==(const QuadrelOptions&) const = default;
};

// The parser limits record: six counts and two flags, in this order.
struct EarleyLimits {
  std::uint64_t row_item_limit = 2000;
  std::uint64_t initial_lexer_fuel = 1000000;
  std::uint64_t lexer_fuel_per_step = 200000;
  std::uint64_t items_per_step = 50000;
  std::uint64_t lexer_state_limit = 250000;
  std::uint64_t grammar_size_limit = 500000;
  bool precompute_large_lexemes = true;
  bool detailed_errors = true;
};

}  // namespace quadrel
