// Basic values shared by the sampling code: token ids, finish codes and the decode error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantro::engine::decode {

using TokenId = std::uint32_t;

// Why a generation ended. The token policy itself decides only `EosToken` and `StopSequence`.
enum class FinishCode : std::uint8_t { MaxTokens, EosToken, StopSequence, Length, ToolCalls };

// The failure of a sampling operation. `message` is the complete display text.
struct DecodeError {
  enum class Kind : std::uint8_t {
    InvalidOptions,   // a generation option broke a validation rule
    Entropy,          // the operating system's entropy source failed
    ConstraintSetup,  // a constrained-decoding request could not be set up
    ConstraintMask,   // the constraint failed, or allowed no token, while masking a row
    JsonIncomplete,   // a JSON-constrained generation ended before its value was complete
    OutOfMemory,
  };
  Kind kind;
  std::string message;

  std::string_view display() const { return message; }
};

}  // namespace vantro::engine::decode
