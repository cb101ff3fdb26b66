/*
 * Renders a finish reason as the text Python sees; a stop sequence appends its list index, so
 * index 2 gives "stop_sequence:2".
 */
#include <fmt/format.h>

#include "vantro/engine/decode/types.hpp"

namespace vantro::engine::decode {

std::string FinishReason::text() const {
  switch (kind) {
    case Kind::MaxTokens: return "max_tokens";
    case Kind::EosToken: return "eos_token";
    case Kind::StopSequence: return fmt::format("stop_sequence:{}", stop_index);
    case Kind::Length: return "length";
    case Kind::ToolCalls: return "tool_calls";
  }
  // A value outside the enum falls back to the MaxTokens text.
  return "max_tokens";
}

}  // namespace vantro::engine::decode
