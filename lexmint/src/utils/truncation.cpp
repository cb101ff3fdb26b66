/*
 * Cuts one encoding or a pair down to params.max_length, using the longest-first, only-first or
 * only-second strategy. truncation_budget makes a reduced copy of the params by subtracting the
 * special tokens the post-processor adds, and it rejects a max_length or stride that cannot work.
 * TruncationError keeps a kind and two numbers that go into its message, and to_error maps it to
 * the library Error with the matching kind. Every cut goes through Encoding::truncate with the
 * configured stride and direction.
 */
#include "lexmint/utils/truncation.hpp"
#include "vantro/base/try.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lexmint {

std::string TruncationError::display() const {
  switch (kind) {
    case Kind::SecondSequenceNotProvided:
      return "Truncation error: Second sequence not provided";
    case Kind::SequenceTooShort:
      return "Truncation error: Sequence to truncate too short to respect the provided max_length";
    case Kind::StrideTooLarge:
      return fmt::format(
          "Truncation error: stride {} must be below the truncation limit {} (max_length less the special tokens "
          "the post-processor adds); lower the truncation stride or raise max_length",
          other, max_length);
    case Kind::MaxLengthBelowAddedTokens:
      return fmt::format(
          "Truncation error: max_length {} is below the {} special tokens the post-processor adds; raise the "
          "truncation max_length",
          max_length, other);
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

Error TruncationError::to_error() const {
  switch (kind) {
    case Kind::SecondSequenceNotProvided:
      return Error{ErrorKind::SecondSequenceNotProvided, display(), {}};
    case Kind::SequenceTooShort:
      return Error{ErrorKind::SequenceTooShort, display(), {}};
    case Kind::StrideTooLarge:
      return Error{ErrorKind::StrideTooLarge, display(), {}};
    case Kind::MaxLengthBelowAddedTokens:
      // Falls through to the return below, which also covers a kind value outside the enumerators.
      break;
  }
  return Error{ErrorKind::MaxLengthBelowAddedTokens, display(), {}};
}

std::string TruncationError::debug() const { return std::string(kind_name(to_error().kind)); }

Result<EncodingPair> truncate_encodings(Encoding first, std::optional<Encoding> second,
                                        const TruncationParams& params) {
  auto cut = [&](Encoding& e, std::size_t limit) { return e.truncate(limit, params.stride, params.direction); };
  const std::size_t max = params.max_length;
  // With a limit of zero, each present sequence is still passed to truncate with limit 0 instead
  // of being returned unchanged.
  if (max == 0) {
    VANTRO_TRY(cut(first, 0));
    if (second) {
      VANTRO_TRY(cut(*second, 0));
    }
    return EncodingPair{std::move(first), std::move(second)};
  }
  const std::size_t len1 = first.size();
  const std::size_t len2 = second ? second->size() : 0;
  // A pair that already fits is returned as it is, with no truncate call.
  if (len1 + len2 <= max) return EncodingPair{std::move(first), std::move(second)};
  const std::size_t excess = len1 + len2 - max;

  switch (params.strategy) {
    case TruncationStrategy::LongestFirst: {
      if (!second) {
        VANTRO_TRY(cut(first, max));
        break;
      }
      const std::size_t shorter = std::min(len1, len2);
      // Example: lengths 10 and 3 with max 8 give shorter 3 and long_limit max(3, 5) = 5; 3 + 5
      // fits, so the longer sequence is cut to 5. With lengths 10 and 9 and max 8, shorter is 9
      // and exceeds max, so the split becomes 4 and 4. With max 7 the split is 3 and 4, and the
      // extra token goes to the longer sequence.
      std::size_t long_limit = shorter > max ? shorter : std::max(shorter, max - shorter);
      std::size_t short_limit = shorter;
      if (shorter + long_limit > max) {
        short_limit = max / 2;
        long_limit = max - max / 2;
      }
      // On equal lengths the first sequence counts as the shorter one and gets short_limit.
      const bool first_is_longer = len1 > len2;
      VANTRO_TRY(cut(first, first_is_longer ? long_limit : short_limit));
      VANTRO_TRY(cut(*second, first_is_longer ? short_limit : long_limit));
      break;
    }
    case TruncationStrategy::OnlyFirst:
    case TruncationStrategy::OnlySecond: {
      Encoding* target = &first;
      if (params.strategy == TruncationStrategy::OnlySecond) {
        if (!second) return std::unexpected(TruncationError{TruncationError::Kind::SecondSequenceNotProvided}.to_error());
        target = &*second;
      }
      // The target must keep at least one token. Example: lengths 3 and 6 with max 5 give excess
      // 4, so cutting the first sequence is refused as too short.
      if (target->size() <= excess) {
        return std::unexpected(TruncationError{TruncationError::Kind::SequenceTooShort}.to_error());
      }
      // Removes exactly the excess, so the pair's total becomes max_length.
      VANTRO_TRY(cut(*target, target->size() - excess));
      break;
    }
  }
  return EncodingPair{std::move(first), std::move(second)};
}

std::expected<TruncationParams, TruncationError> truncation_budget(const TruncationParams& params,
                                                                   std::size_t added) {
  if (params.max_length < added) {
    return std::unexpected(TruncationError{TruncationError::Kind::MaxLengthBelowAddedTokens, params.max_length, added});
  }
  TruncationParams reduced = params;
  reduced.max_length = params.max_length - added;
  // Example: max_length 512 with 2 added tokens leaves 510, so a stride of 510 or more is refused.
  // A reduced limit of 0 skips this check. The error stores the reduced limit as max_length and
  // the stride as other, which matches the order display() uses.
  if (reduced.max_length > 0 && params.stride >= reduced.max_length) {
    return std::unexpected(TruncationError{TruncationError::Kind::StrideTooLarge, reduced.max_length, params.stride});
  }
  return reduced;
}

}  // namespace lexmint
