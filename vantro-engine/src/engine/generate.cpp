#include "vantro/engine/generate.hpp"

#include <fmt/format.h>

namespace vantro::engine {

std::string FinishReason::text() const {
  switch (kind) {
    case Kind::MaxTokens: return "max_tokens";
    case Kind::EosToken: return "eos_token";
    case Kind::StopSequence: return fmt::format("stop_sequence:{}", stop_index);
    case Kind::Length: return "length";
    case Kind::ToolCalls: return "tool_calls";
  }
  return "max_tokens";
}

void apply_generation_overrides(GenerateOptions& options, const GenerationOverrides& overrides) {
  if (overrides.greedy) options.greedy = *overrides.greedy;
  if (overrides.temperature) options.temperature = *overrides.temperature;
  if (overrides.top_p) options.top_p = *overrides.top_p;
  if (overrides.top_k) options.top_k = *overrides.top_k;
  if (options.temperature == 0.0f) options.greedy = true;
}

}  // namespace vantro::engine
