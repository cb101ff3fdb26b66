// The error of a component whose failures are a kind and a display text. The component names its
// kinds (one of them `OutOfMemory`) and takes the class:
//
//   enum class TrieErrorKind : std::uint8_t { InvalidVocabulary, ..., OutOfMemory };
//   using TrieError = vantro::base::KindError<TrieErrorKind>;
//
//   return TrieError::fail(TrieError::Kind::EosEmpty, "...");
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vantro::base {

template <class KindT>
class KindError {
 public:
  using Kind = KindT;

  KindError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static KindError out_of_memory() { return {Kind::OutOfMemory, "out of memory"}; }
  // The failed result of an operation returning this error.
  static std::unexpected<KindError> fail(Kind kind, std::string message) {
    return std::unexpected(KindError(kind, std::move(message)));
  }

  Kind kind() const { return kind_; }
  const std::string& display() const { return message_; }
  bool operator==(const KindError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace vantro::base
