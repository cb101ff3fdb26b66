// The syntax tree of a parsed pattern: case folding, Perl classes, dot and flags are already
// resolved into classes and literals. Nodes live in one arena (no recursive ownership).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexil/error.hpp"
#include "vexil/front_end.hpp"

namespace vexil::syntax {

enum class Look : std::uint8_t {
  Start, End, StartLF, EndLF, StartCRLF, EndCRLF,
  WordAscii, WordAsciiNegate, WordUnicode, WordUnicodeNegate,
  WordStartAscii, WordEndAscii, WordStartUnicode, WordEndUnicode,
  WordStartHalfAscii, WordEndHalfAscii, WordStartHalfUnicode, WordEndHalfUnicode,
};
const char* look_name(Look l);

struct Node {
  enum class Kind : std::uint8_t { Empty, Literal, ClassUnicode, ClassBytes, Look, Repetition, Capture, Concat, Alternation };
  Kind kind = Kind::Empty;
  std::string literal;                                // Literal: UTF-8 (or raw) bytes
  std::vector<std::pair<char32_t, char32_t>> ranges;  // classes: sorted inclusive ranges
  Look look = Look::Start;
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  bool greedy = true;
  std::optional<std::string> name;  // Capture
  std::vector<std::uint32_t> children;
};

struct Tree {
  std::vector<Node> nodes;
  std::uint32_t root = 0;
};

using Config = vexil::ParserConfig;

Result<Tree> parse(std::string_view pattern, const Config& config);

}  // namespace vexil::syntax
