// Errors of the C interface before they become texts for the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace quadrel::capi {

class CapiError {
 public:
  enum class Kind : std::uint8_t {
    Argument,   // a caller's argument is missing or malformed ("{} is null", "Invalid UTF-8 in {}", ...)
    Tokenizer,  // the tokenizer description was refused
    Grammar,    // the grammar or stop expression did not compile
    Parser,     // the token parser reported an error
    Panic,      // an internal failure caught by the guard ("panic: {}")
    OutOfMemory,
  };
  CapiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CapiError out_of_memory() { return {Kind::OutOfMemory, "out of memory"}; }

  Kind kind() const { return kind_; }
  const std::string& display() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, CapiError>;

inline std::unexpected<CapiError> fail(CapiError::Kind kind, std::string message) {
  return std::unexpected(CapiError(kind, std::move(message)));
}

}  // namespace quadrel::capi
