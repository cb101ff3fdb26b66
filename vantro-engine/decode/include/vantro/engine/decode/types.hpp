// Basic values shared by the sampling code and the engine's API: token ids, the finish reason and
// the decode error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantro/base/token.hpp"

namespace vantro::engine::decode {

using TokenId = vantro::TokenId;

// Why a generation ended. The token policy itself decides only `EosToken` and `StopSequence`; the
// kinds' values are the ones Python sees.
struct FinishReason {
  enum class Kind : std::uint8_t { MaxTokens = 0, EosToken = 1, StopSequence = 2, Length = 3, ToolCalls = 4 };
  Kind kind = Kind::MaxTokens;
  std::size_t stop_index = 0;  // StopSequence: index of the matched entry of the stop list

  static FinishReason stop_sequence(std::size_t index) { return {Kind::StopSequence, index}; }
  // "max_tokens", "eos_token", "stop_sequence:{index}", "length", "tool_calls".
  std::string text() const;
  bool operator==(const FinishReason&) const = default;
};

// The failure of a sampling operation. `message` is the complete display text.
struct DecodeError {
  enum class Kind : std::uint8_t {
    InvalidOptions,   // a generation option broke a validation rule
    Entropy,          // the operating system's entropy source failed
    ConstraintSetup,  // a constrained-decoding request could not be set up
    ConstraintMask,   // the constraint failed, or allowed no token, while masking a row
    JsonIncomplete,   // a JSON-constrained generation ended before its value was complete
    OutOfMemory,
    Internal,         // an operation failed unexpectedly (an exception it did not expect)
  };
  Kind kind;
  std::string message;

  std::string_view display() const { return message; }
};

}  // namespace vantro::engine::decode
