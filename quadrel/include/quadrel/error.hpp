// Errors of the grammar compilers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "vexil/error.hpp"

namespace quadrel {

class QuadrelError {
 public:
  enum class Kind : std::uint8_t {
    Grammar,     // a grammar operation refused its input (the message names the symbol)
    Syntax,      // a Lark text did not lex or parse
    Regex,       // a regular expression did not compile
    Limit,       // "class too large"
    Internal,    // a caller broke a contract ("new_lexeme_class() not called", ...)
    Unsatisfiable,  // a JSON Schema part admits no value ("Unsatisfiable schema: ...")
    Parser,      // the constraint engine refused input or stopped (the message says why)
    OutOfMemory,
  };

  QuadrelError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // A regular-expression error, kept with its own kind.
  explicit QuadrelError(const vexil::VexilError& e)
      : kind_(e.kind() == vexil::VexilError::Kind::OutOfMemory ? Kind::OutOfMemory : Kind::Regex),
        message_(e.display()),
        regex_kind_(e.kind()) {}
  static QuadrelError out_of_memory() { return {Kind::OutOfMemory, "out of memory"}; }

  Kind kind() const { return kind_; }
  // The same error with another message (a location or context added).
  QuadrelError with_message(std::string message) const {
    QuadrelError e = *this;
    e.message_ = std::move(message);
    return e;
  }
  const std::string& display() const { return message_; }
  vexil::VexilError::Kind regex_kind() const { return regex_kind_; }

 private:
  Kind kind_;
  std::string message_;
  vexil::VexilError::Kind regex_kind_ = vexil::VexilError::Kind::Internal;
};

template <class T>
using Result = std::expected<T, QuadrelError>;

}  // namespace quadrel
