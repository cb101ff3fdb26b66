// One request's generation settings: per-call overrides over package defaults, and validation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vantro/engine/decode/speculative_settings.hpp"
#include "vantro/engine/decode/types.hpp"

namespace vantro::engine::decode {

// A stop entry: a token-id sequence or a byte string matched against the generated output.
struct StopSequence {
  std::variant<std::vector<TokenId>, std::string> entry;

  static StopSequence tokens(std::vector<TokenId> ids) { return {std::move(ids)}; }
  static StopSequence text(std::string bytes) { return {std::move(bytes)}; }
  bool operator==(const StopSequence&) const = default;
};

// A constrained-decoding request. `Json` carries no text; the other kinds carry the schema,
// pattern or grammar text.
struct GenerateConstraint {
  enum class Kind : std::uint8_t { Json, JsonSchema, Regex, Lark };
  Kind kind = Kind::Json;
  std::string text;
  bool operator==(const GenerateConstraint&) const = default;
};

struct DrySettings {
  std::vector<TokenId> sequence_breakers;
  std::uint64_t allowed_length = 0;
  float multiplier = 0.0f;
  float base = 0.0f;
};

struct XtcSettings {
  float probability = 0.0f;
  float threshold = 0.0f;
};

enum class MirostatVersion : std::uint8_t { V1, V2 };

struct MirostatSettings {
  float tau = 0.0f;
  float eta = 0.0f;
  MirostatVersion version = MirostatVersion::V2;
};

// Field order and start values are those of a request freshly built by the front end.
struct GenerateOptions {
  std::optional<std::uint64_t> repetition_window;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> max_context;
  std::optional<std::uint64_t> num_speculative_tokens;
  std::optional<std::uint64_t> logprobs;
  std::optional<GenerateConstraint> constraint;
  std::optional<SpeculativeSettings> speculative;
  std::vector<StopSequence> stop;
  std::vector<TokenId> eos_token_ids;
  std::optional<DrySettings> dry;
  std::optional<TokenId> fallback_eos_token_id;
  std::uint64_t max_new_tokens = 0;
  std::uint64_t top_k = 0;
  std::optional<XtcSettings> xtc;
  std::optional<MirostatSettings> mirostat;
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float top_a = 0.0f;
  float typical_p = 1.0f;
  float repetition_penalty = 1.0f;
  float frequency_penalty = 0.0f;
  float presence_penalty = 0.0f;
  bool greedy = true;
  bool stop_on_eos = true;
};

// The front end's per-call values.
struct GenerationOverrides {
  std::optional<std::uint64_t> top_k;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<bool> greedy;
};

// The package's generation defaults that the override rule reads.
struct PackageGenerationDefaults {
  std::optional<std::uint64_t> top_k;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<bool> do_sample;
};

// Lays the per-call overrides, then the package defaults, over `options`; a temperature of 0
// makes the request greedy.
void apply_generation_overrides(GenerateOptions& options, const std::optional<PackageGenerationDefaults>& defaults,
                                const GenerationOverrides& overrides);

// Checks the options rule by rule; the first broken rule's message is the error.
std::expected<void, DecodeError> validate_generation_params(const GenerateOptions& options);

// The end-of-sequence ids of constrained decoding: `eos_token_ids`, then the fallback id when it
// is not already among them.
std::vector<TokenId> grammar_eos_token_ids(const GenerateOptions& options);

// Adds the model's end-of-sequence ids to a request: a fallback id already set joins the list
// (once); otherwise an empty list takes the model's ids and the list's first id becomes the
// fallback.
void add_eos_token_ids(GenerateOptions& options, std::span<const TokenId> model_eos_ids);

// True when the request draws tokens at random; a greedy request, or one at temperature 0, takes
// the argmax.
inline bool samples(const GenerateOptions& options) { return !options.greedy && options.temperature != 0.0f; }

}  // namespace vantro::engine::decode
