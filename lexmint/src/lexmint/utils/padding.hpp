// Padding settings and the padding of a batch of encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lexmint/encoding.hpp"
#include "lexmint/error.hpp"

namespace lexmint {

struct BatchLongest {
  bool operator==(const BatchLongest&) const = default;
};
struct Fixed {
  std::size_t length = 0;
  bool operator==(const Fixed&) const = default;
};
using PaddingStrategy = std::variant<BatchLongest, Fixed>;

struct PaddingParams {
  PaddingStrategy strategy = BatchLongest{};
  PaddingDirection direction = PaddingDirection::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  TokenId pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token;

  bool operator==(const PaddingParams&) const = default;
};

// Padding never grows an encoding past this many tokens; a larger target is an error.
inline constexpr std::size_t MAX_PADDED_LENGTH = std::size_t{1} << 24;

// Pads every encoding to one target length (the fixed length or the longest encoding, rounded up
// to pad_to_multiple_of). Fails, changing nothing, when the target exceeds MAX_PADDED_LENGTH and
// some encoding would have to grow to it.
Result<void> pad_encodings(std::vector<Encoding>& encodings, const PaddingParams& params);
// The same with the parallel paths chosen by the caller instead of the parallelism switch.
Result<void> pad_encodings_with(std::vector<Encoding>& encodings, const PaddingParams& params, bool parallel);

}  // namespace lexmint
