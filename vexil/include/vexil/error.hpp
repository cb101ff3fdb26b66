// Errors of the derivative regular expressions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vexil {

class VexilError {
 public:
  enum class Kind : std::uint8_t {
    Syntax,           // the pattern does not parse (the parser's own message)
    Unsupported,      // a look-around the engine cannot express
    InvalidAst,       // "invalid multiple of", "invalid byteset len", "invalid ref"
    InvalidEscape,    // JSON quoting options
    Fuel,             // "maximum relevance check fuel {} exceeded"
    Internal,         // a broken invariant ("assertion failed: ...")
    OutOfMemory,
  };

  VexilError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static VexilError out_of_memory() { return {Kind::OutOfMemory, "out of memory"}; }

  Kind kind() const { return kind_; }
  const std::string& display() const { return message_; }
  bool operator==(const VexilError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, VexilError>;

}  // namespace vexil
