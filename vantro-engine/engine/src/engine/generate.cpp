/*
 * Routes the engine's generate, streaming and tokenize calls, and the pipeline-generation entry
 * points for decoder turns and persistent decoder sessions, either to a workflow pipeline or to a
 * single-decoder turn. An engine with no decoder session but a workflow road goes through its
 * pipeline. Otherwise the state's members are gathered into a turn::TurnParts made of references
 * and pointers into EngineState, so the parts must not outlive the state they came from. Most
 * entry points run inside guarded, and every path lays the request's overrides over the package
 * defaults before a turn starts.
 */
#include "engine_state.hpp"
#include "pipeline/values/messages.hpp"
#include "generate/decoder_turn.hpp"
#include "generate/pipeline_generate.hpp"
#include "load/load_steps.hpp"
#include "load/runner.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/tokenizer_ops.hpp"

#include <fmt/format.h>

namespace vantro::engine {
namespace {

// base::guard hands a caught Failure to the handler, which maps it to
// std::unexpected(EngineError::from_failure), so a failure raised below comes back to the caller
// as an error value.
template <class Body>
auto guarded(Body&& body) {
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     std::forward<Body>(body));
}

// Parts shared by every decoder turn. The lambdas capture the state by reference, so the returned
// parts are valid only while this EngineState lives.
turn::TurnParts turn_parts(EngineState& s) {
  core::RunnerFactory open_runner;
  // With generic_target_step set, open_runner stays empty, and the target then runs the generic
  // step without a decode-session runner.
  if (!s.generic_target_step) {
    open_runner = [&s](std::optional<std::uint64_t> max_len, bool shared_buffer) {
      return load::open_decode_runner(s.session->session(), s.ports, max_len, shared_buffer);
    };
  }
  // The brace list follows TurnParts' member order; the trailing {} value-initializes the member
  // after the pipeline, and the remaining members are filled in below.
  turn::TurnParts parts{*s.session,          s.tokenizer.get(),   s.ports,
                        s.decode_path,       std::move(open_runner), *s.kv_cache,
                        *s.scheduler,        s.eos_token_ids,     s.max_sequence_length,
                        s.host_ram_budget,   s.default_speculative, s.speculation_stats,
                        s.recorded_prompts,  s.turn_counter,       s.pipeline.get(), {}};
  // open_static_cache is set only when load resolved a declared static cache; otherwise the
  // static-cache form is never offered.
  if (s.static_cache_abi) {
    parts.open_static_cache = [&s] { return load::open_static_cache_runner(s.session->session(), *s.static_cache_abi); };
  }
  // A null materialization means the decoder declared no KV ports, so nothing is mirrored into
  // pages.
  parts.materialization = s.kv_materialization ? &*s.kv_materialization : nullptr;
  parts.prefixes = &s.prefix_cache;
  parts.fixed_state_blocks_prefix = s.fixed_state_blocks_prefix;
  parts.connector = &s.connector;
  // The connector is used only when it is configured here and its own active() also holds (see
  // connector_applies).
  parts.connector_configured = s.config.kv_connector.has_value();
  parts.metadata = &s.metadata;
  parts.constraint_contexts = s.constraint_contexts.get();
  return parts;
}

// The engine's parts for a decoder turn; the engine must have a decoder session.
turn::TurnParts decoder_parts(EngineState& s) {
  auto parts = turn_parts(s);
  parts.draft_length = s.config.speculative_draft_length;
  // A null draft pointer means no draft model was loaded.
  parts.draft = s.draft ? &*s.draft : nullptr;
  parts.mtp_head = s.mtp_head.get();
  parts.eagle3_head = s.eagle3_head.get();
  parts.sessions = &s.decoder_sessions;
  return parts;
}

// A request turn on a fresh decoder session, which run_request_turn opens for this call and ends
// afterwards.
std::expected<GenerateResult, EngineError> decoder_request(EngineState* s, GenerateRequest request,
                                                           const workflow::ToolCallPolicy& policy,
                                                           pipeline_generation::PipelineObserver* observer,
                                                           const TokenCallback* stream) {
  // A null state or an engine without a decoder session is refused before the tool policy or the
  // overrides are looked at.
  if (!s || !s->session) return std::unexpected(EngineError::message("ORT decoder session is unavailable"));
  VANTRO_TRY_ASSIGN(auto tools, pipeline_generation::check_tool_call_policy(s->metadata, policy));
  if (request.overrides) decode::apply_generation_overrides(request.options, s->generation_defaults, *request.overrides);
  auto parts = decoder_parts(*s);
  return turn::run_request_turn(parts, std::move(request), turn::TurnCall{std::move(tools), observer, stream});
}

// The request as a workflow pass context, the call's overrides laid over the package's defaults.
workflow::PassContext request_pass_context(const EngineState& s, GenerateRequest request,
                                           const workflow::ToolCallPolicy& policy) {
  // The overrides change request.options in place before the options are moved into the workflow
  // request.
  if (request.overrides) decode::apply_generation_overrides(request.options, s.generation_defaults, *request.overrides);
  workflow::WorkflowPrompt prompt;
  // A text prompt is moved whole; any other prompt is taken as token ids.
  if (auto* text = std::get_if<PromptText>(&request.prompt)) {
    prompt = std::move(*text);
  } else {
    prompt = workflow::PromptTokenIds{std::move(std::get<PromptTokens>(request.prompt).ids)};
  }
  auto context =
      workflow::new_pass_context(workflow::WorkflowRequest{std::move(prompt), std::move(request.options), std::nullopt});
  context.tool_policy = policy;
  return context;
}

// A workflow-package engine generates through its pipeline; a single-model engine through a
// decoder turn.
std::expected<GenerateResult, EngineError> generate_request(EngineState* s, GenerateRequest request,
                                                            const TokenCallback* stream) {
  // Only a state that lacks a decoder session and has a workflow road takes the pipeline; a null
  // state falls through to decoder_request, which reports the missing session.
  if (s && !s->session && s->workflow_road) {
    auto context = request_pass_context(*s, std::move(request), workflow::ToolCallPolicy::none());
    return pipeline_generation::generate_with_pipeline_callbacks(*s, std::move(context), nullptr, stream);
  }
  return decoder_request(s, std::move(request), workflow::ToolCallPolicy::none(), nullptr, stream);
}

}  // namespace

namespace pipeline_generation {

std::expected<GenerateResult, EngineError> generate_decoder_request(EngineState& engine, GenerateRequest request,
                                                                    const workflow::ToolCallPolicy& policy,
                                                                    PipelineObserver* observer,
                                                                    const TokenCallback* stream) {
  return decoder_request(&engine, std::move(request), policy, observer, stream);
}

// Runs one turn on a session that already exists. Workflow engines first check admission, and
// engines without a decoder run the turn in a pipeline session. In both branches a caller-supplied
// sampler is refused.
std::expected<GenerateResult, EngineError> run_decoder_turn(EngineState& engine, std::uint64_t session,
                                                            GenerateRequest request, CallerSampler* sampler,
                                                            const workflow::ToolCallPolicy& policy,
                                                            PipelineObserver* observer, const TokenCallback* stream) {
  return guarded([&]() -> std::expected<GenerateResult, EngineError> {
    // An admission refusal is reported before anything else, including the session lookup.
    if (engine.workflow_road) {
      if (auto refused = engine.workflow_road->admission.unavailability_error()) {
        return std::unexpected(EngineError(std::move(*refused)));
      }
    }
    if (!engine.session) {
      if (sampler) {
        return std::unexpected(EngineError::message(
            "a package whose components the interpreter invokes declares its sampler; a caller-supplied one would "
            "replace a step the package states in its own graph"));
      }
      auto context = request_pass_context(engine, std::move(request), policy);
      return generate_in_pipeline_session(engine, session, std::move(context), observer, stream);
    }
    // The tool policy is checked before the sampler refusal, so a bad policy is the error reported
    // when both apply.
    VANTRO_TRY_ASSIGN(auto tools, check_tool_call_policy(engine.metadata, policy));
    // The decode core samples with the request's own chain; it has no place for another sampler.
    if (sampler) {
      return std::unexpected(EngineError::message(
          "a caller-supplied sampler cannot drive a single-decoder turn; describe the sampling with the request's "
          "generation options instead"));
    }
    if (request.overrides) {
      decode::apply_generation_overrides(request.options, engine.generation_defaults, *request.overrides);
    }
    auto parts = decoder_parts(engine);
    // The session must come from open_persistent_decoder_session; an unknown id fails inside the
    // turn.
    return turn::run_decoder_turn(parts, session, std::move(request), turn::TurnCall{std::move(tools), observer, stream});
  });
}

// The returned id is the target's KV sequence id, which also keys the entry in decoder_sessions.
std::expected<std::uint64_t, EngineError> open_persistent_decoder_session(EngineState& engine) {
  return guarded([&]() -> std::expected<std::uint64_t, EngineError> {
    if (!engine.session) return std::unexpected(EngineError::message("ORT decoder session is unavailable"));
    auto parts = decoder_parts(engine);
    return turn::open_decoder_session(parts);
  });
}

std::expected<void, EngineError> end_persistent_decoder_session(EngineState& engine, std::uint64_t session) {
  return guarded([&]() -> std::expected<void, EngineError> {
    // An engine without a decoder runtime opens no decoder sessions: the lookup reports the id.
    if (!engine.session) {
      // A lookup failure is passed on unchanged.
      auto found = generate_with_pipeline_session_lookup(&engine.decoder_sessions, session);
      if (!found) return std::unexpected(std::move(found.error()));
      engine.decoder_sessions.erase(*found);
      return {};
    }
    auto parts = decoder_parts(engine);
    return turn::end_decoder_session(parts, session);
  });
}

}  // namespace pipeline_generation

// A null stream pointer means nothing is streamed.
std::expected<GenerateResult, EngineError> Engine::generate(GenerateRequest request) {
  return guarded([&] { return generate_request(state_.get(), std::move(request), nullptr); });
}

std::expected<GenerateResult, EngineError> Engine::generate_stream(GenerateRequest request,
                                                                   const TokenCallback& callback) {
  // The callback's address is passed only for the length of this call.
  return guarded([&] { return generate_request(state_.get(), std::move(request), &callback); });
}

std::expected<std::vector<TokenId>, EngineError> Engine::tokenize(std::string_view text) {
  return guarded([&]() -> std::expected<std::vector<TokenId>, EngineError> {
    if (!state_ || !state_->tokenizer) {
      return std::unexpected(EngineError::message("no tokenizer available for this workflow package"));
    }
    auto ids = ort::encode_prompt(*state_->tokenizer, text);
    if (!ids) {
      // The error wording depends on whether the engine is a workflow package or a single model.
      const auto cause = ids.error().display();
      return std::unexpected(state_->workflow_road ? values::messages::tokenize_pipeline_input(cause)
                                                   : values::messages::tokenize_model_input(cause));
    }
    // Copies the encoder's ids into the TokenId vector returned to the caller.
    return std::vector<TokenId>(ids->begin(), ids->end());
  });
}

}  // namespace vantro::engine
