// Errors of the tokenizer pipeline: a kind (its debug name, with the argument some kinds carry)
// and a message (the display text); stages hand them to their callers unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace lexmint {

enum class ErrorKind : std::uint8_t {
  OutOfMemory,
  // Pipeline stages.
  Tokenizer,
  Regex,
  NormalizedString,
  PreTokenizedString,
  PreTokenizer,
  AddedVocabulary,
  Precompiled,
  TemplateProcessing,
  // Models.
  MissingUnkToken,
  BadMerges,
  MergeTokenOutOfVocabulary,
  UnkTokenOutOfVocabulary,
  InvalidDropout,
  EmptyVocabulary,
  UnkIdNotInVocabulary,
  MissingUnkId,
  // Truncation and padding.
  InvalidStride,
  SecondSequenceNotProvided,
  SequenceTooShort,
  StrideTooLarge,
  MaxLengthBelowAddedTokens,
  PaddingTooLong,
  PaddingOutOfMemory,
};

// The debug name of a kind, e.g. "TokenizerError", "MergeTokenOutOfVocabulary".
std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string message;   // the display text
  std::string argument;  // debug form of the kind's argument, e.g. `"x"` or `2`; empty when none

  const std::string& display() const { return message; }
  // "Name" or "Name(argument)".
  std::string debug() const;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message), {}});
}

}  // namespace lexmint
