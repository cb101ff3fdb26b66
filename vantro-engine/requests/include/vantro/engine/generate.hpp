// What a generation request carries in and what it hands back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/base/token.hpp"
#include "vantro/engine/decode/generate_options.hpp"
#include "vantro/engine/decode/types.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine {

using TokenId = vantro::TokenId;
using decode::FinishReason;

// One request's generation settings and the per-call sampling values laid over them.
using decode::GenerateOptions;
using decode::GenerationOverrides;

// Lays the call's overrides over the options with no package generation defaults.
inline void apply_generation_overrides(GenerateOptions& options, const GenerationOverrides& overrides) {
  decode::apply_generation_overrides(options, std::nullopt, overrides);
}

struct PromptText {
  std::string text;
};
struct PromptTokens {
  std::vector<TokenId> ids;
};
using PromptInput = std::variant<PromptText, PromptTokens>;

struct GenerateRequest {
  GenerateOptions options;
  PromptInput prompt;
  // The call's own sampling values. When given, the engine lays them over `options` with the
  // package's generation defaults beneath them (the options' own values come last).
  std::optional<GenerationOverrides> overrides;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct GenerateResult {
  FinishReason finish_reason;
  std::string text;
  std::vector<TokenId> token_ids;
  std::vector<ToolCall> tool_calls;
  std::uint64_t prefix_cache_hit_len = 0;
};

// One streamed token. `text` is what the token adds to the decoded text so far (empty while the
// token's bytes end inside a character a later token completes), so the texts of all events join
// to the result's text. `finish_reason` is set on the last event only.
struct StreamEvent {
  std::string_view text;
  TokenId token_id;
  std::optional<FinishReason> finish_reason;
};

// A failure returned by the callback ends the generation with that failure.
using TokenCallback = std::function<std::expected<void, EngineError>(const StreamEvent&)>;

}  // namespace vantro::engine
