// Pre-tokenizers: cut the normalized pieces of a PreTokenizedString into the pieces the model sees.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>
#include <vector>

#include "lexmint/byte_level.hpp"
#include "lexmint/error.hpp"
#include "lexmint/metaspace.hpp"
#include "lexmint/pattern.hpp"
#include "lexmint/pre_tokenized_string.hpp"
#include "lexmint/replace.hpp"

namespace lexmint {

// Declared ahead so that Sequence can hold a vector of wrappers, while the wrapper's variant in
// turn names Sequence.
struct PreTokenizerWrapper;

namespace pre_tokenizers {

struct BertPreTokenizer {
  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

struct CharDelimiterSplit {
  // A single code point, not a byte, so the delimiter can be any Unicode character.
  char32_t delimiter;
  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

struct Whitespace {
  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

struct Sequence {
  std::vector<PreTokenizerWrapper> pre_tokenizers;
  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

// The constructor is private, so outside code gets a Split only from create, which can fail, or by
// copying one; create supplies the SysRegex together with the pattern it belongs to.
class Split {
 public:
  static Result<Split> create(SplitPattern pattern, SplitDelimiterBehavior behavior, bool invert);
  const SplitPattern& pattern() const { return pattern_; }
  SplitDelimiterBehavior behavior() const { return behavior_; }
  bool invert() const { return invert_; }
  Result<void> pre_tokenize(PreTokenizedString& p) const;

 private:
  Split(SplitPattern pattern, SysRegex regex, SplitDelimiterBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}
  SplitPattern pattern_;
  SysRegex regex_;  // copies recompile from the pattern text
  SplitDelimiterBehavior behavior_;
  bool invert_;
};

// The delimiter behaviour defaults to Isolated when not set.
struct Punctuation {
  SplitDelimiterBehavior behavior = SplitDelimiterBehavior::Isolated;
  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

struct WhitespaceSplit {
  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

struct Digits {
  bool individual_digits = false;
  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

struct UnicodeScripts {
  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

// Built only through create, which refuses 0, so length_ is at least 1 in every value create
// returns; kDefaultLength of 5 is also create's default argument.
class FixedLength {
 public:
  static constexpr std::size_t kDefaultLength = 5;
  // A length of 0 is refused: "FixedLength length must be at least 1".
  static Result<FixedLength> create(std::size_t length = kDefaultLength);
  std::size_t length() const { return length_; }
  Result<void> pre_tokenize(PreTokenizedString& p) const;

 private:
  explicit FixedLength(std::size_t length) : length_(length) {}
  std::size_t length_;
};

}  // namespace pre_tokenizers

struct PreTokenizerWrapper {
  using Kind = std::variant<pre_tokenizers::BertPreTokenizer, ByteLevel, pre_tokenizers::CharDelimiterSplit, Metaspace,
                            pre_tokenizers::Whitespace, pre_tokenizers::Sequence, pre_tokenizers::Split,
                            pre_tokenizers::Punctuation, pre_tokenizers::WhitespaceSplit, pre_tokenizers::Digits,
                            pre_tokenizers::UnicodeScripts, pre_tokenizers::FixedLength>;
  Kind kind;

  // Excluding the wrapper's own type keeps this template from taking over copy and move
  // construction; being implicit, it lets any kind, for example a Whitespace, be passed where a
  // wrapper is expected, as in a Sequence's list.
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, PreTokenizerWrapper> && std::is_constructible_v<Kind, T>)
  PreTokenizerWrapper(T k) : kind(std::move(k)) {}  // NOLINT: implicit from every kind

  Result<void> pre_tokenize(PreTokenizedString& p) const;
};

}  // namespace lexmint
