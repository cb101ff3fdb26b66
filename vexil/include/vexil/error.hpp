// Errors of the derivative regular expressions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "vantro/base/kind_error.hpp"

namespace vexil {

enum class VexilErrorKind : std::uint8_t {
  Syntax,           // the pattern does not parse (the parser's own message)
  Unsupported,      // a look-around the engine cannot express
  InvalidAst,       // "invalid multiple of", "invalid byteset len", "invalid ref"
  InvalidEscape,    // JSON quoting options
  Fuel,             // "maximum relevance check fuel {} exceeded"
  Internal,         // a broken invariant ("assertion failed: ...")
  OutOfMemory,
};

using VexilError = vantro::base::KindError<VexilErrorKind>;

template <class T>
using Result = std::expected<T, VexilError>;

}  // namespace vexil
