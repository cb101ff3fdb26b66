// Truncation settings and the truncation of one input or a pair.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "lexmint/encoding.hpp"
#include "lexmint/error.hpp"

namespace lexmint {

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct TruncationParams {
  TruncationDirection direction = TruncationDirection::Right;
  std::size_t max_length = 0;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  std::size_t stride = 0;

  bool operator==(const TruncationParams&) const = default;
};

struct TruncationError {
  enum class Kind {
    SecondSequenceNotProvided,
    SequenceTooShort,
    // Settings that cannot work: the stride is not below the limit, or the post-processor adds
    // more tokens than the limit allows.
    StrideTooLarge,
    MaxLengthBelowAddedTokens,
  };
  Kind kind;
  std::size_t max_length = 0;
  std::size_t other = 0;  // the stride, or the number of added tokens

  std::string display() const;
  std::string debug() const;  // the kind name
  Error to_error() const;
};

using EncodingPair = std::pair<Encoding, std::optional<Encoding>>;

// Truncates the first encoding and the optional second one to `params.max_length` tokens together.
// An error carrying the stride message of Encoding::truncate is passed on as it is.
Result<EncodingPair> truncate_encodings(Encoding first, std::optional<Encoding> second,
                                        const TruncationParams& params);

// The settings to truncate with when the post-processor will add `added` tokens: max_length
// reduced by that count. Fails when max_length is below the count, or when the stride is not
// below the reduced limit (such settings could never cut an input).
std::expected<TruncationParams, TruncationError> truncation_budget(const TruncationParams& params,
                                                                   std::size_t added);

}  // namespace lexmint
