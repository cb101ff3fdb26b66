/*
 * Turns a row of logits into one token and decides when a request finishes. select_sampling_path
 * chooses between an argmax on the device and full processing on the host. sample_token runs each
 * processor over the row in list order, then either draws with one random variate or takes the
 * argmax. check_token_finish judges each emitted token. The two JSON checks judge the final text
 * under a plain Json constraint. The variate is drawn before the processors run, so a sampling
 * request advances the shared rng by exactly one word per token, and a greedy request never
 * advances it.
 */
#include "vantro/engine/decode/sampling.hpp"

#include <algorithm>

#include "failure.hpp"
#include "vantro/engine/decode/json_scan.hpp"
#include "vantro/engine/decode/probability.hpp"

namespace vantro::engine::decode {

SamplingPath select_sampling_path(const ProcessorList& processors, const GenerateOptions& options,
                                  bool argmax_capable) {
  // An empty processor list passes trivially, so plain greedy decoding with no penalties can still
  // take the device path.
  const bool all_keep = std::all_of(processors.begin(), processors.end(),
                                    [](const auto& p) { return p->keeps_logits(); });
  if (!all_keep) return SamplingPath::HostLogits;
  // Log-probabilities and random draws both need the processed row on the host, and so does a
  // graph step that cannot produce an argmax itself. Per the tests, samples() is false for
  // temperature 0 even when greedy is unset.
  if (!options.logprobs && !samples(options) && argmax_capable) return SamplingPath::DeviceGreedy;
  return SamplingPath::HostLogits;
}

std::expected<TokenId, DecodeError> sample_token(std::span<float> logits, const SamplingContext& context,
                                                 const GenerateOptions& options, const ProcessorList& processors,
                                                 SamplingRng& rng) {
  return base::guard(decode_failure("sampling a token"), [&]() -> std::expected<TokenId, DecodeError> {
    const bool sampling = samples(options);
    // Drawing here, before any processor, keeps the variate sequence a function of the seed and
    // the token count alone.
    const float variate = sampling ? rng.next_variate() : 0.0f;
    for (const auto& processor : processors) {
      // Processors edit the logits in place, in list order. The first failure aborts this token,
      // and whichever processor failed, its message is reported as a ConstraintMask error.
      if (auto applied = processor->apply(logits, context); !applied) {
        return std::unexpected(DecodeError{DecodeError::Kind::ConstraintMask, std::move(applied.error().message)});
      }
    }
    return sampling ? sample_with_variate(logits, variate) : argmax_token(logits);
  });
}

bool is_eos_token(const GenerateOptions& options, TokenId token) {
  // With stop_on_eos off, no id ends generation, not even one listed in eos_token_ids.
  if (!options.stop_on_eos) return false;
  if (std::find(options.eos_token_ids.begin(), options.eos_token_ids.end(), token) != options.eos_token_ids.end()) {
    return true;
  }
  // The optional fallback id is consulted only when no listed id matched.
  return options.fallback_eos_token_id && *options.fallback_eos_token_id == token;
}

namespace {

bool plain_json(const GenerateOptions& options) {
  // Only the Json kind qualifies, so Regex and Lark constraints never defer stops or fail the
  // completeness checks.
  return options.constraint && options.constraint->kind == GenerateConstraint::Kind::Json;
}

}  // namespace

std::optional<FinishReason> check_token_finish(const GenerateOptions& options, const ProcessorList& processors,
                                               TokenId token, const SamplingContext& context) {
  // End-of-sequence is checked first, so it wins over a stop sequence that the same token
  // completes.
  if (is_eos_token(options, token)) return FinishReason{FinishReason::Kind::EosToken};
  for (const auto& processor : processors) {
    const auto index = processor->should_stop(context);
    if (!index) continue;
    // Under a plain Json constraint, a stop match inside an open value yields no finish for this
    // token, and later processors are not asked. For example, the text {"a" with the stop "
    // returns nullopt.
    if (plain_json(options) && !is_complete_json_value(context.text)) return std::nullopt;
    return FinishReason::stop_sequence(*index);
  }
  return std::nullopt;
}

std::expected<void, DecodeError> check_json_constraint_complete(const GenerateOptions& options,
                                                                std::string_view text, FinishReason::Kind finish) {
  // Only limit-driven finishes are judged. An EosToken or StopSequence finish returns success even
  // when the JSON is still open.
  const bool by_limit = finish == FinishReason::Kind::MaxTokens || finish == FinishReason::Kind::Length;
  if (!by_limit) return {};
  return check_json_value_complete(options, text);
}

std::expected<void, DecodeError> check_json_value_complete(const GenerateOptions& options, std::string_view text) {
  // The same message serves both entry points, so callers get identical text with or without a
  // finish reason.
  if (plain_json(options) && !is_complete_json_value(text)) {
    return std::unexpected(DecodeError{
        DecodeError::Kind::JsonIncomplete,
        "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or max_context"});
  }
  return {};
}

}  // namespace vantro::engine::decode
