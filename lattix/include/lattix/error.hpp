// Errors of the token trie and its environments.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "vantro/base/kind_error.hpp"

namespace lattix {

enum class TrieErrorKind : std::uint8_t {
  // The vocabulary breaks the trie's data model (the message names the broken condition).
  InvalidVocabulary,
  EosEmpty,
  EosOutOfRange,
  MissingSpecialPrefix,
  OutOfMemory,
};

using TrieError = vantro::base::KindError<TrieErrorKind>;

template <class T>
using Result = std::expected<T, TrieError>;

}  // namespace lattix
