// Regular-expression text to expressions: the pattern is parsed by the library's own parser and
// converted bottom-up, Unicode classes becoming UTF-8 byte automata.
#pragma once

#include <cstdint>
#include <string_view>

#include "vexil/error.hpp"
#include "vexil/expr_set.hpp"

namespace vexil {

struct ParserConfig {
  std::uint32_t nest_limit = 250;  // groups and classes
  bool utf8 = true;                // patterns must only match valid UTF-8
  bool unicode = true;             // Unicode mode at the start of a pattern ((?-u) turns it off)
};

// Ordinary mode matches whole strings; search mode matches anywhere unless anchored by ^ or $.
Result<ExprRef> mk_from_regex(ExprSet& set, const ParserConfig& config, std::string_view pattern, bool search_mode);

// The pattern between slashes, escaped as diagnostics show it.
std::string regex_text_form(std::string_view pattern);

}  // namespace vexil
