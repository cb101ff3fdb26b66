// Errors of the token trie and its environments.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace lattix {

class TrieError {
 public:
  enum class Kind : std::uint8_t {
    // The vocabulary breaks the trie's data model (the message names the broken condition).
    InvalidVocabulary,
    EosEmpty,
    EosOutOfRange,
    MissingSpecialPrefix,
    OutOfMemory,
  };

  TrieError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static TrieError out_of_memory() { return {Kind::OutOfMemory, "out of memory"}; }

  Kind kind() const { return kind_; }
  const std::string& display() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, TrieError>;

}  // namespace lattix
