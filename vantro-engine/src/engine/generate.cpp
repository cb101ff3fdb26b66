/*
 * Routes the engine's public generate, generate_stream and tokenize calls, each run under a guard
 * that turns a caught failure into an EngineError. generate_request sends a state with a workflow
 * road and no decoder session through the workflow pipeline. Every other state goes to a decoder
 * turn built from the engine state by turn_parts. Either path first folds request overrides into
 * the options against the engine's generation defaults.
 */
#include "engine_state.hpp"
#include "generate/decoder_turn.hpp"
#include "generate/pipeline_generate.hpp"
#include "load/runner.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine {
namespace {

// Runs the body so that a failure caught by base::guard comes back as an unexpected EngineError
// instead of escaping.
template <class Body>
auto guarded(Body&& body) {
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     std::forward<Body>(body));
}

turn::TurnParts turn_parts(EngineState& s) {
  core::RunnerFactory open_runner;
  // The runner factory is set only when no generic target step is configured; otherwise it stays
  // empty. The lambda captures the state by reference, so it must not outlive that state.
  if (!s.generic_target_step) {
    open_runner = [&s](std::optional<std::uint64_t> max_len, bool shared_buffer) {
      return load::open_decode_runner(s.session->session(), s.ports, max_len, shared_buffer);
    };
  }
  turn::TurnParts parts{*s.session,          s.tokenizer.get(),   s.ports,
                        s.decode_path,       std::move(open_runner), *s.kv_cache,
                        *s.scheduler,        s.eos_token_ids,     s.max_sequence_length,
                        s.host_ram_budget,   s.default_speculative, s.speculation_stats,
                        s.recorded_prompts,  s.turn_counter,       s.pipeline.get()};
  // Optional members become raw pointers into the engine state, null when absent; the parts only
  // borrow them for the turn.
  parts.materialization = s.kv_materialization ? &*s.kv_materialization : nullptr;
  parts.prefixes = &s.prefix_cache;
  parts.fixed_state_blocks_prefix = s.fixed_state_blocks_prefix;
  parts.connector = &s.connector;
  parts.connector_configured = s.config.kv_connector.has_value();
  return parts;
}

std::expected<GenerateResult, EngineError> decoder_request(EngineState* s, GenerateRequest request,
                                                           const TokenCallback* stream) {
  // A null state and a state without a session both fail here, before any override is applied.
  if (!s || !s->session) return std::unexpected(EngineError::message("ORT decoder session is unavailable"));
  if (request.overrides) decode::apply_generation_overrides(request.options, s->generation_defaults, *request.overrides);
  auto parts = turn_parts(*s);
  parts.draft_length = s->config.speculative_draft_length;
  parts.draft = s->draft ? &*s->draft : nullptr;
  parts.mtp_head = s->mtp_head.get();
  parts.eagle3_head = s->eagle3_head.get();
  return turn::run_decoder_turn(parts, std::move(request), stream);
}

// A workflow-package engine generates through its pipeline; a single-model engine through a
// decoder turn.
std::expected<GenerateResult, EngineError> generate_request(EngineState* s, GenerateRequest request,
                                                            const TokenCallback* stream) {
  // A null state never takes the pipeline path; it reaches decoder_request, which refuses it.
  if (s && !s->session && s->workflow_road) {
    if (request.overrides) {
      decode::apply_generation_overrides(request.options, s->generation_defaults, *request.overrides);
    }
    workflow::WorkflowPrompt prompt;
    // A text prompt moves across as it is. Any other prompt is read as PromptTokens, and its ids
    // move into workflow token ids.
    if (auto* text = std::get_if<PromptText>(&request.prompt)) {
      prompt = std::move(*text);
    } else {
      prompt = workflow::PromptTokenIds{std::move(std::get<PromptTokens>(request.prompt).ids)};
    }
    auto context = workflow::new_pass_context(workflow::WorkflowRequest{std::move(prompt), std::move(request.options), std::nullopt});
    return pipeline_generation::generate_with_pipeline_callbacks(*s, std::move(context), nullptr, stream);
  }
  return decoder_request(s, std::move(request), stream);
}

}  // namespace

std::expected<GenerateResult, EngineError> pipeline_generation::generate_decoder_request(EngineState& engine,
                                                                                         GenerateRequest request,
                                                                                         const TokenCallback* stream) {
  // Lets the pipeline path run a plain decoder turn; no guard is added here.
  return decoder_request(&engine, std::move(request), stream);
}

std::expected<GenerateResult, EngineError> Engine::generate(GenerateRequest request) {
  // A non-streaming call passes a null callback.
  return guarded([&] { return generate_request(state_.get(), std::move(request), nullptr); });
}

std::expected<GenerateResult, EngineError> Engine::generate_stream(GenerateRequest request,
                                                                   const TokenCallback& callback) {
  return guarded([&] { return generate_request(state_.get(), std::move(request), &callback); });
}

std::expected<std::vector<TokenId>, EngineError> Engine::tokenize(std::string_view text) {
  return guarded([&]() -> std::expected<std::vector<TokenId>, EngineError> {
    // Tokenizing needs the state's tokenizer; without one it fails, whichever path generation
    // would take.
    if (!state_ || !state_->tokenizer) {
      return std::unexpected(EngineError::message("no tokenizer available for this workflow package"));
    }
    return turn::encode_prompt(*state_->tokenizer, text);
  });
}

}  // namespace vantro::engine
