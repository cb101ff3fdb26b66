// Errors of the tokenizer pipeline: every component reports a kind name (its debug text) and a
// message (its display text); stages hand them to their callers unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lexmint {

struct Error {
  std::string kind;     // e.g. "BpeError::MergeTokenOutOfVocabulary"
  std::string message;  // the display text

  const std::string& display() const { return message; }
  const std::string& debug() const { return kind; }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string kind, std::string message) {
  return std::unexpected(Error{std::move(kind), std::move(message)});
}

}  // namespace lexmint
