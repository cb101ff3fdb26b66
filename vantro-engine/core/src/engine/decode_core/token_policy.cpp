/*
 * Turns one forward pass into a committed token. next_logits yields either a device-greedy token
 * or host logits. apply_token_policy samples from the logits when needed and appends the token to
 * history and the scheduler, and commit_selected_token detokenizes it, checks finish conditions
 * and streams the piece. SamplingState carries the RNG, generated ids, accumulated and held-back
 * text, and the step count across calls, so each call depends on the updates of the ones before.
 * TokenizerTextDecoder adapts a lexmint tokenizer for detokenizing and for mapping byte-fallback
 * tokens to raw bytes.
 */
#include "engine/decode_core/token_policy.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/values/engine_failure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "engine/decode_core/scoped_span.hpp"
#include "lexmint/stages.hpp"
#include "vantro/ort/tokenizer_ops.hpp"

namespace vantro::engine::values {

std::expected<std::string, ort::OrtError> TokenizerTextDecoder::decode_token_ids(std::span<const TokenId> ids) const {
  return ort::decode_token_ids(tokenizer_, ids);
}

// Byte-fallback support is read once from the tokenizer's decoder traits.
TokenizerTextDecoder::TokenizerTextDecoder(const lexmint::Tokenizer& tokenizer)
    : tokenizer_(tokenizer), byte_fallback_(lexmint::decoder_traits(tokenizer).byte_fallback) {}

// Returns nothing when byte fallback is off or the id has no token string; otherwise the byte is
// read from the token's name through lexmint::fallback_byte.
std::optional<unsigned char> TokenizerTextDecoder::byte_value(TokenId id) const {
  if (!byte_fallback_) return std::nullopt;
  const auto name = tokenizer_.id_to_token(id);
  return name ? lexmint::fallback_byte(*name) : std::nullopt;
}

}  // namespace vantro::engine::values

namespace vantro::engine::core {
namespace {

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// True when any stop entry is literal text; only then is held-back text fetched for matching.
bool stops_on_text(const GenerateOptions& options) {
  return std::ranges::any_of(options.stop, [](const decode::StopSequence& s) {
    return std::holds_alternative<std::string>(s.entry);
  });
}

// The length of the common prefix of `a` and the concatenation of `b` and `c`.
std::size_t common_prefix(std::string_view a, std::string_view b, std::string_view c) {
  const auto head = std::ranges::mismatch(a, b);
  const auto n = static_cast<std::size_t>(head.in1 - a.begin());
  // A mismatch inside b, or reaching the end of a, ends the count. Example: for a "hello", b "he"
  // and c "lxx", the match with b stops at 2, which is b.size(), so the rest "llo" is compared
  // with c, giving 3.
  if (n < b.size() || n == a.size()) return n;
  const auto rest = a.substr(n);
  return n + static_cast<std::size_t>(std::ranges::mismatch(rest, c).in1 - rest.begin());
}

}  // namespace

std::expected<SamplingState, EngineError> new_sampling_state(const GenerateOptions& options,
                                                             std::uint64_t prefix_cache_hit_len) {
  SamplingState state;
  VANTRO_TRY_ASSIGN(state.rng, decode::seed_sampling_rng(options.seed));
  // Log-prob records exist only when the options request log-probs.
  if (options.logprobs) state.logprob_records.emplace();
  state.prefix_cache_hit_len = prefix_cache_hit_len;
  return state;
}

std::expected<ForwardOutput, EngineError> next_logits(DecodeContext& context, const GenerateOptions& options,
                                                      const ProcessorList& processors) {
  // Device-side argmax is offered only when the target has a runner; decode::select_sampling_path
  // still makes the final choice from the processors and options.
  const bool argmax_capable = context.state.target.runner != nullptr;
  const auto path = decode::select_sampling_path(processors, options, argmax_capable);
  ScopedSpan span("loop.next_logits");
  ForwardTarget target{context.session, context.materialization, context.kv_cache, context.sequence, context.state};
  if (path == SamplingPath::DeviceGreedy) {
    VANTRO_TRY_ASSIGN(const auto token, greedy_device_token(target));
    if (!token) return std::unexpected(msg("greedy fast path unexpectedly returned no token"));
    return ForwardOutput{ForwardOutput::DeviceToken{*token}};
  }
  VANTRO_TRY_ASSIGN(auto row, forward_to_host_logits(target));
  return ForwardOutput{ForwardOutput::HostLogits{std::move(row)}};
}

std::expected<CommittedToken, EngineError> apply_token_policy(DecodeContext& context, SamplingState& sampling,
                                                              const GenerateOptions& options,
                                                              const ProcessorList& processors,
                                                              const values::TokenTextDecoder& tokenizer, ForwardOutput forward,
                                                              const workflow::StreamCallback* stream) {
  return base::guard(values::engine_failure, [&]() -> std::expected<CommittedToken, EngineError> {
    auto& history = context.state.tokens;
    TokenId token = 0;
    // On the device path the token is already chosen, so no sampling or log-prob record happens.
    if (const auto* device = std::get_if<ForwardOutput::DeviceToken>(&forward.value)) {
      token = device->token;
    } else {
      auto& row = std::get<ForwardOutput::HostLogits>(forward.value).row;
      decode::SamplingContext pre;
      // Processors get history and text only when there are any; otherwise the default-constructed
      // context is passed.
      if (!processors.empty()) pre = {history, sampling.generated_ids, sampling.text, sampling.step_count};
      {
        ScopedSpan span("loop.sampling");
        VANTRO_TRY_ASSIGN(token, decode::sample_token(row, pre, options, processors, sampling.rng));
      }
      if (sampling.logprob_records && options.logprobs) {
        sampling.logprob_records->push_back(decode::token_logprobs(row, token, *options.logprobs));
      }
      // Frees the logits row's memory now rather than only clearing it.
      std::vector<float>().swap(row);
    }
    {
      ScopedSpan span("loop.commit_token");
      // The token enters history and the scheduler before commit, so the history given to the
      // finish checks already ends with it.
      history.push_back(token);
      context.scheduler.record_generated_token(context.sequence);
    }
    ScopedSpan span("loop.commit_selected");
    VANTRO_TRY_ASSIGN(auto finish,
                      commit_selected_token(sampling, history, token, options, processors, tokenizer, stream));
    return CommittedToken{token, finish};
  });
}

std::expected<std::optional<FinishReason>, EngineError> commit_selected_token(
    SamplingState& sampling, std::span<const TokenId> history, TokenId token, const GenerateOptions& options,
    const ProcessorList& processors, const values::TokenTextDecoder& tokenizer,
    const workflow::StreamCallback* stream) {
  sampling.generated_ids.push_back(token);
  ScopedSpan span("loop.commit_selected_token");
  if (span.traced()) span.add_attribute("token_id", std::to_string(token));
  std::string text;
  std::optional<std::size_t> added;
  // A token decoded only for the decode core's stream fails with the stream's text.
  const auto failure = stream || !processors.empty() ? values::DetokenizeFailureText::Policy : values::DetokenizeFailureText::Stream;
  // Detokenizing runs only when a stream, processors or piece streaming needs text; otherwise
  // added stays empty and nothing is flushed at finish.
  if (stream || !processors.empty() || sampling.streams_pieces) {
    ScopedSpan detokenize("loop.detokenize");
    // True once this token reaches the max_new_tokens limit.
    const bool last = sampling.generated_ids.size() >= options.max_new_tokens;
    VANTRO_TRY_ASSIGN(text, sampling.pieces.push(tokenizer, token, last, failure));
    if (!text.empty() && span.traced()) span.add_attribute("token", text);
    sampling.text += text;
    added = text.size();
  }
  std::optional<FinishReason> finish;
  if (!processors.empty()) {
    // A stop text may end in text still held back (a byte run is held until it ends): it is matched
    // against the text as it reads if generation ends at this token, in the bytes that differ from
    // that text at the previous token.
    const std::size_t settled = sampling.text.size();
    std::string held;
    if (stops_on_text(options)) {
      VANTRO_TRY_ASSIGN(held, sampling.pieces.held(tokenizer, failure));
    }
    // added is always set here, because the presence of processors forces detokenizing above;
    // before marks where this token's settled text starts.
    const std::size_t before = settled - *added;
    const auto& previous = sampling.held_text;
    // same counts the leading new bytes that the previous step's held text already showed.
    // Example: with "ab" held before and "abc" now settled with nothing held, same is 2 and
    // added_bytes is 1.
    const std::size_t same = common_prefix(previous, std::string_view(sampling.text).substr(before), held);
    sampling.text += held;
    decode::SamplingContext post{history, sampling.generated_ids, sampling.text, sampling.step_count};
    post.added_bytes = sampling.text.size() - before - same;
    finish = decode::check_token_finish(options, processors, token, post);
    // The held text is removed again so that sampling.text keeps only settled text, and it is
    // saved for the next step's comparison.
    sampling.text.resize(settled);
    sampling.held_text = std::move(held);
  } else if (decode::is_eos_token(options, token)) {
    finish = FinishReason{FinishReason::Kind::EosToken};
  }
  // On finish, bytes still held are flushed into both the accumulated text and this step's piece.
  if (finish && added) {
    VANTRO_TRY_ASSIGN(const auto held, sampling.pieces.flush(tokenizer, failure));
    sampling.text += held;
    text += held;
  }
  sampling.last_piece = text;
  // A failing stream callback returns its error before step_count advances.
  if (stream) VANTRO_TRY((*stream)(workflow::StreamChunk{finish, std::move(text), token}));
  ++sampling.step_count;
  return finish;
}

}  // namespace vantro::engine::core
