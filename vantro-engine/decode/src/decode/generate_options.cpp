/*
 * Resolves and validates a request's generation options. apply_generation_overrides layers
 * explicit overrides over the package defaults. validate_generation_params then checks the numeric
 * ranges and the speculative settings, and it stops at the first broken rule with an
 * InvalidOptions error. The two EOS helpers merge the fallback EOS id into the EOS list: one
 * returns a copy for grammar masks, and the other edits the options in place and can take its
 * fallback from the model's ids.
 */
#include "vantro/engine/decode/generate_options.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace vantro::engine::decode {
namespace {

bool finite_non_negative(float x) { return std::isfinite(x) && !(x < 0.0f); }
// The range is the closed [0, 1]; both helpers reject NaN and infinities.
bool finite_unit(float x) { return std::isfinite(x) && x >= 0.0f && x <= 1.0f; }

std::expected<void, DecodeError> fail(std::string_view message) {
  return std::unexpected(DecodeError{DecodeError::Kind::InvalidOptions, std::string(message)});
}

// Only the prompt-lookup, MTP and EAGLE-3 alternatives have rules, checked in order, and the first
// failure is returned.
std::expected<void, DecodeError> validate_speculative(const SpeculativeSettings& settings) {
  if (const auto* lookup = std::get_if<PromptLookupConfig>(&settings)) {
    if (lookup->ngram == 0) return fail("prompt-lookup ngram must be greater than zero");
    if (lookup->max_tokens == 0) return fail("prompt-lookup max_tokens must be greater than zero");
  } else if (const auto* mtp = std::get_if<MtpSettings>(&settings)) {
    if (mtp->head_model.empty()) return fail("MTP head_model must not be empty");
    if (mtp->target_hidden_output.empty()) return fail("MTP target_hidden_output must not be empty");
    if (mtp->embedding_weights.empty() || mtp->lm_head_weights.empty()) {
      return fail("MTP embedding_weights and lm_head_weights must not be empty");
    }
    if (mtp->vocab_size == 0 || mtp->hidden_size == 0) return fail("MTP vocab_size and hidden_size must be greater than zero");
    if (mtp->num_speculative_tokens == 0) return fail("MTP num_speculative_tokens must be greater than zero");
  } else if (const auto* eagle = std::get_if<Eagle3HeadConfig>(&settings)) {
    const auto& outputs = eagle->target_hidden_outputs;
    if (outputs.size() != 3 || std::any_of(outputs.begin(), outputs.end(), [](const auto& s) { return s.empty(); })) {
      return fail("EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names");
    }
    if (eagle->vocab_size == 0 || eagle->hidden_size == 0) {
      return fail("EAGLE-3 vocab_size and hidden_size must be greater than zero");
    }
    if (eagle->num_speculative_tokens == 0) return fail("EAGLE-3 num_speculative_tokens must be greater than zero");
  }
  return {};
}

}  // namespace

void apply_generation_overrides(GenerateOptions& options, const std::optional<PackageGenerationDefaults>& defaults,
                                const GenerationOverrides& overrides) {
  // Each field takes the explicit override first, then the package default, and otherwise keeps
  // its current value. do_sample is inverted into greedy, so do_sample=false gives greedy=true.
  if (overrides.greedy) {
    options.greedy = *overrides.greedy;
  } else if (defaults && defaults->do_sample) {
    options.greedy = !*defaults->do_sample;
  }
  if (overrides.temperature) {
    options.temperature = *overrides.temperature;
  } else if (defaults && defaults->temperature) {
    options.temperature = *defaults->temperature;
  }
  if (overrides.top_p) {
    options.top_p = *overrides.top_p;
  } else if (defaults && defaults->top_p) {
    options.top_p = *defaults->top_p;
  }
  if (overrides.top_k) {
    options.top_k = *overrides.top_k;
  } else if (defaults && defaults->top_k) {
    options.top_k = *defaults->top_k;
  }
  // This runs after all overrides, so a temperature of 0 from either source forces greedy even
  // when greedy was explicitly set to false.
  if (options.temperature == 0.0f) options.greedy = true;
}

std::expected<void, DecodeError> validate_generation_params(const GenerateOptions& o) {
  // Checks run in a fixed order and return the first error, so a request with several bad fields
  // reports only the first one.
  if (o.max_new_tokens == 0) return fail("max_new_tokens must be greater than zero");
  if (!finite_non_negative(o.temperature)) return fail("temperature must be finite and non-negative");
  // top_p is only required to be non-negative, so a value above 1 passes here, and
  // build_logits_processors then adds no top-p filter because the value is not below 1.
  if (!finite_non_negative(o.top_p)) return fail("top_p must be finite and non-negative");
  if (!finite_unit(o.min_p)) return fail("min_p must be finite and between 0 and 1");
  if (!finite_unit(o.top_a)) return fail("top_a must be finite and between 0 and 1");
  if (!finite_unit(o.typical_p)) return fail("typical_p must be finite and between 0 and 1");
  // Zero is rejected as well as negative values.
  if (!std::isfinite(o.repetition_penalty) || !(o.repetition_penalty > 0.0f)) {
    return fail("repetition_penalty must be finite and greater than zero");
  }
  if (!std::isfinite(o.frequency_penalty)) return fail("frequency_penalty must be finite");
  if (!std::isfinite(o.presence_penalty)) return fail("presence_penalty must be finite");
  if (o.dry) {
    if (!finite_non_negative(o.dry->multiplier)) return fail("dry multiplier must be finite and non-negative");
    // The base must be at least 1: 1.0 passes and 0.9 fails.
    if (!std::isfinite(o.dry->base) || !(o.dry->base >= 1.0f)) return fail("dry base must be finite and at least 1");
    if (o.dry->allowed_length == 0) return fail("dry allowed_length must be greater than zero");
  }
  if (o.mirostat) {
    if (!std::isfinite(o.mirostat->tau) || !(o.mirostat->tau > 0.0f)) {
      return fail("mirostat tau must be finite and greater than zero");
    }
    if (!std::isfinite(o.mirostat->eta) || !(o.mirostat->eta > 0.0f)) {
      return fail("mirostat eta must be finite and greater than zero");
    }
  }
  if (o.xtc) {
    if (!finite_unit(o.xtc->probability)) return fail("xtc probability must be finite and between 0 and 1");
    if (!finite_unit(o.xtc->threshold)) return fail("xtc threshold must be finite and between 0 and 1");
  }
  // Optional fields are checked only when set, and a set value of zero is rejected.
  if (o.max_context && *o.max_context == 0) return fail("max_context must be greater than zero when provided");
  if (o.num_speculative_tokens && *o.num_speculative_tokens == 0) {
    return fail("num_speculative_tokens must be greater than zero when provided");
  }
  // Speculative settings are validated last, and only when present.
  if (o.speculative) return validate_speculative(*o.speculative);
  return {};
}

// Returns a copy of eos_token_ids with the fallback id appended once, when the fallback is set and
// not already in the list; the options are not changed.
std::vector<TokenId> grammar_eos_token_ids(const GenerateOptions& options) {
  std::vector<TokenId> ids = options.eos_token_ids;
  if (options.fallback_eos_token_id &&
      std::find(ids.begin(), ids.end(), *options.fallback_eos_token_id) == ids.end()) {
    ids.push_back(*options.fallback_eos_token_id);
  }
  return ids;
}

// With a fallback id set, this only ensures the id is in the list and ignores the model's ids.
// Without one, an empty list is filled from the model, and then the first id becomes the fallback.
// For example, an empty list with model ids {2, 7} gives the list {2, 7} and fallback 2. When both
// lists are empty, no fallback is set.
void add_eos_token_ids(GenerateOptions& options, std::span<const TokenId> model_eos_ids) {
  auto& ids = options.eos_token_ids;
  if (options.fallback_eos_token_id) {
    if (std::find(ids.begin(), ids.end(), *options.fallback_eos_token_id) == ids.end()) {
      ids.push_back(*options.fallback_eos_token_id);
    }
    return;
  }
  if (ids.empty()) ids.assign(model_eos_ids.begin(), model_eos_ids.end());
  if (!ids.empty()) options.fallback_eos_token_id = ids.front();
}

}  // namespace vantro::engine::decode
