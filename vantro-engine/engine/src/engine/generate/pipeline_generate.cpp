/*
 * Routes a generate request either to a single-decoder turn or through the engine's workflow
 * pipeline. On the pipeline route it picks a request id (a reserved session number, else the next
 * counter value) and encodes a text prompt once. It then admits the session's held length plus the
 * prompt length to the scheduler, adds end-of-sequence ids to the options and hands off. The
 * hand-off goes to the candidate-tree or DFlash driver when admission calls for one, otherwise to
 * the generic generation workflow. generate_in_pipeline_session wraps this for a reserved session
 * and keeps that session's token count in the road's map, failures included.
 */
#include "generate/pipeline_generate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "engine/decode_core/token_policy.hpp"
#include "engine_state.hpp"
#include "engine/errors/session_errors.hpp"
#include "generate/decoder_turn.hpp"
#include "pipeline/workflow/driver.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/metadata/load.hpp"

namespace vantro::engine::pipeline_generation {
namespace {

constexpr std::string_view kNoPackageTokenizer =
    "this package declares a prompt_tokens input but ships no tokenizer, so a text prompt cannot be encoded for it; "
    "supply token ids instead";

// Also the error mapper handed to the VANTRO_TRY_ASSIGN_CONTEXT calls below, turning a failure
// into a plain message error.
EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// Token ids or rows (a text prompt is encoded before it is counted).
std::uint64_t prompt_token_count(const workflow::WorkflowPrompt& prompt) {
  if (const auto* ids = std::get_if<workflow::PromptTokenIds>(&prompt)) return ids->ids.size();
  // Anything that is not ids must be rows here; a PromptText still in the variant would make
  // std::get throw, which is why the caller encodes text before counting.
  const auto& rows = std::get<workflow::PromptTokenRows>(prompt).rows;
  std::uint64_t longest = 0;
  for (const auto& row : rows) longest = std::max<std::uint64_t>(longest, row.size());
  return rows.size() * longest;
}

}  // namespace

// One leading "+" is dropped, then only ASCII digits pass: "+042" gives 42, while "", "+", "-1"
// and " 7" give nullopt. A value above 2^64 - 1 fails inside from_chars and also gives nullopt.
std::optional<std::uint64_t> parse_session_number(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

std::expected<scheduler::Admission, EngineError> admit_to_scheduler(scheduler::Scheduler& scheduler,
                                                                    std::uint64_t request_id, std::uint64_t tokens,
                                                                    std::uint64_t max_new_tokens, bool flag) {
  const auto ticket = scheduler.enqueue(request_id, tokens, max_new_tokens, flag ? 1 : 0);
  auto admitted = scheduler.admit_next();
  // An admission error or an empty queue cancels our ticket so it is not left waiting in the
  // scheduler.
  if (!admitted) {
    scheduler.cancel_request(ticket);
    return std::unexpected(msg(admitted.error().display()));
  }
  if (!*admitted) {
    scheduler.cancel_request(ticket);
    return std::unexpected(msg(fmt::format("scheduler had no waiting request after enqueueing request {} for session {}",
                                           ticket, request_id)));
  }
  const auto& a = **admitted;
  // Admitting anything other than exactly our ticket for our session is refused. A different
  // admitted request is cancelled along with our own; when only the seq id differs, the ticket is
  // cancelled once.
  if (a.request_id != ticket || a.seq_id != request_id) {
    if (a.request_id != ticket) scheduler.cancel_request(a.request_id);
    scheduler.cancel_request(ticket);
    return std::unexpected(msg(fmt::format("scheduler admitted request {} for session {}, expected request {} for session {}",
                                           a.request_id, a.seq_id, ticket, request_id)));
  }
  return a;
}

std::expected<std::vector<TokenId>, EngineError> request_eos_token_ids(const metadata::InferenceMetadata& doc,
                                                                       std::span<const TokenId> model_dir_eos_ids) {
  // An explicit non-empty package list always wins. Otherwise schema versions before 1.2 (0.x or
  // 1.0–1.1) fall back to the model directory's ids, and 1.2 or later gets an empty list with no
  // fallback. For example, 1.1 takes the model-dir ids and 1.2 takes none.
  if (doc.package && doc.package->tokenizer && doc.package->tokenizer->special_tokens &&
      !doc.package->tokenizer->special_tokens->eos_token_id.empty()) {
    return doc.package->tokenizer->special_tokens->eos_token_id;
  }
  VANTRO_TRY_ASSIGN_CONTEXT(auto version, metadata::parse_schema_version(doc.schema_version), msg);
  if (version.major == 0 || (version.major == 1 && version.minor < 2)) {
    return std::vector<TokenId>(model_dir_eos_ids.begin(), model_dir_eos_ids.end());
  }
  return std::vector<TokenId>{};
}

std::expected<std::optional<ResolvedToolPolicy>, EngineError> check_tool_call_policy(
    const metadata::InferenceMetadata& metadata, const workflow::ToolCallPolicy& policy) {
  using Kind = workflow::ToolCallPolicy::Kind;
  // The none policy needs no protocol, so it never fails here even without package.tool_protocol.
  if (policy.kind == Kind::None) return std::nullopt;
  if (policy.kind == Kind::Function && policy.function.empty()) {
    return std::unexpected(msg("specific tool-call policy requires a non-empty function name"));
  }
  if (!metadata.package || !metadata.package->tool_protocol) {
    return std::unexpected(
        msg("tool-call generation was requested, but package.tool_protocol is absent; declare one exact supported "
            "identity/version pair or disable tool-call observation"));
  }
  VANTRO_TRY_ASSIGN_CONTEXT(auto protocol,
                            metadata::resolve_supplied_tool_protocol(*metadata.package->tool_protocol),
                            msg);
  // Only AtLeastOne and Function set the policy; any other observing kind keeps a
  // default-constructed turns::ToolPolicy.
  ResolvedToolPolicy resolved;
  resolved.protocol = protocol;
  if (policy.kind == Kind::AtLeastOne) resolved.policy = turns::ToolPolicy::at_least_one();
  if (policy.kind == Kind::Function) resolved.policy = turns::ToolPolicy::require(policy.function);
  return resolved;
}

std::unique_ptr<turns::StagedToolDecoder> staged_tool_decoder(const std::optional<ResolvedToolPolicy>& policy) {
  // The returned decoder is owned by the caller; the raw pointer taken from it in the generate
  // path is only valid while that unique_ptr lives.
  if (!policy) return nullptr;
  return std::make_unique<turns::StagedToolDecoder>(policy->protocol, policy->policy);
}

std::expected<GenerateResult, EngineError> generate_with_pipeline_callbacks(EngineState& engine,
                                                                            workflow::PassContext context,
                                                                            PipelineObserver* observer,
                                                                            const TokenCallback* stream) {
  // A package whose execution admission reports itself unavailable is refused before any
  // validation or routing.
  if (engine.workflow_road) {
    if (auto refused = engine.workflow_road->admission.unavailability_error()) {
      return std::unexpected(EngineError(std::move(*refused)));
    }
  }
  VANTRO_TRY(check_tool_call_policy(engine.metadata, context.tool_policy));
  const bool candidate_tree =
      engine.workflow_road &&
      std::holds_alternative<turns::WorkflowExecutionAdmission::CandidateTree>(engine.workflow_road->admission.value);
  const bool dflash = engine.workflow_road && engine.workflow_road->dflash_plan;
  // Generation control is only honoured by the candidate-tree and DFlash drivers, so the generic
  // workflow and the single-decoder route refuse it.
  if (context.generation_control && !candidate_tree && !dflash) {
    return std::unexpected(EngineError(GenerationControlUnsupported{
        "Engine::generate_with_pipeline_callbacks", "a workflow without a specialized speculative driver"}));
  }
  // The single-decoder route applies only when the engine has a decoder session and the request
  // supplies no extra inputs or component overrides; token rows are refused there.
  if (engine.session && context.supplied.empty() && context.component_overrides.empty()) {
    GenerateRequest request;
    request.options = std::move(context.request.options);
    if (auto* text = std::get_if<PromptText>(&context.request.prompt)) {
      request.prompt = std::move(*text);
    } else if (auto* ids = std::get_if<workflow::PromptTokenIds>(&context.request.prompt)) {
      request.prompt = PromptTokens{std::move(ids->ids)};
    } else {
      return std::unexpected(msg("a single-decoder engine takes one prompt row per request"));
    }
    if (context.session) {
      // A session name that parses to an open decoder session runs a turn in it; any other name
      // falls through to a fresh request.
      if (auto n = parse_session_number(*context.session); n && engine.decoder_sessions.contains(*n)) {
        return run_decoder_turn(engine, *n, std::move(request), nullptr, context.tool_policy, observer, stream);
      }
    }
    return generate_decoder_request(engine, std::move(request), context.tool_policy, observer, stream);
  }
  if (!engine.pipeline || !engine.workflow_road || !engine.scheduler) {
    return std::unexpected(msg("this engine holds no workflow pipeline to generate with"));
  }
  auto& road = *engine.workflow_road;

  std::optional<std::uint64_t> reserved;
  if (context.session) {
    if (auto n = parse_session_number(*context.session); n && road.pipeline_sessions.contains(*n)) reserved = n;
  }
  // A reserved pipeline session reuses its number as the request id; otherwise the counter is
  // pre-incremented, so the first unreserved id is 1.
  const std::uint64_t request_id = reserved ? *reserved : ++engine.request_counter;
  // The session's held conversation length counts toward admission, so a continuing conversation
  // is admitted at its full length.
  VANTRO_TRY_ASSIGN(const auto held, workflow::session_conversation_length(*engine.pipeline, std::to_string(request_id)));
  // A text prompt is encoded once: its length is admitted and its ids are generated from.
  if (const auto* text = std::get_if<PromptText>(&context.request.prompt)) {
    if (!engine.tokenizer) return std::unexpected(msg(std::string(kNoPackageTokenizer)));
    VANTRO_TRY_ASSIGN(auto ids, turn::encode_prompt(*engine.tokenizer, text->text));
    context.request.prompt = workflow::PromptTokenIds{std::move(ids)};
  }
  const auto prompt_tokens = prompt_token_count(context.request.prompt);
  auto& options = context.request.options;
  // Admits held plus prompt tokens, saturating rather than wrapping: held 120 and a 30-token
  // prompt admit 150.
  VANTRO_TRY_ASSIGN(const auto admission, admit_to_scheduler(*engine.scheduler, request_id,
                                                             base::saturating_add(held, prompt_tokens),
                                                             options.max_new_tokens, true));
  // Declared right after admission so that it is in scope for every return that follows,
  // successful or not.
  const turn::FinishOnExit finish(*engine.scheduler, admission.seq_id);
  VANTRO_TRY_ASSIGN(const auto eos, request_eos_token_ids(engine.metadata, engine.eos_token_ids));
  // options refers into context.request.options, so the added ids reach both the parameters copy
  // below and the context the driver receives.
  decode::add_eos_token_ids(options, eos);
  // The observer hears only of our own admission, checked above, and before any generation starts.
  if (observer) observer->on_admitted(admission);
  const GenerateOptions parameters = options;
  VANTRO_TRY_ASSIGN(const auto tool_policy, check_tool_call_policy(engine.metadata, context.tool_policy));
  const auto staged = staged_tool_decoder(tool_policy);
  workflow::StagedToolProtocol* const staged_tools = staged.get();

  if (candidate_tree || dflash) {
    // When both a candidate-tree plan and a DFlash plan apply, the candidate-tree driver is used.
    const auto& driver = candidate_tree ? road.candidate_tree_driver : road.dflash_driver;
    if (!driver) {
      return std::unexpected(msg(fmt::format(
          "this package declares a {} execution plan, and this engine has no {} driver installed to run it",
          candidate_tree ? "candidate-tree" : "DFlash", candidate_tree ? "candidate-tree" : "DFlash")));
    }
    // context is moved here and not touched again on this route.
    DriverCall call{engine, std::move(context), stream, staged_tools};
    return driver(call);
  }
  // The workflow's loop samples inside its graph: no host mask can hold a constraint there.
  if (parameters.constraint) {
    if (!engine.tokenizer) return std::unexpected(msg("constrained decoding requires a tokenizer"));
    return std::unexpected(msg(
        "constrained decoding needs the engine's own sampling, and this package's generation loop samples inside its "
        "workflow; drop the constraint or load a single-decoder model"));
  }
  std::optional<values::TokenizerTextDecoder> text_decoder;
  if (engine.tokenizer) text_decoder.emplace(*engine.tokenizer);
  // The text decoder is optional; without a tokenizer the workflow gets null.
  return workflow::run_generation_workflow(*engine.pipeline, parameters, text_decoder ? &*text_decoder : nullptr,
                                           std::move(context), nullptr, nullptr, staged_tools, stream_chunks(stream));
}

std::optional<workflow::StreamCallback> stream_chunks(const TokenCallback* stream) {
  if (!stream) return std::nullopt;
  // The lambda holds the raw pointer, so the returned callback must not outlive *stream.
  return [stream](const workflow::StreamChunk& chunk) -> std::expected<void, EngineError> {
    return (*stream)(StreamEvent{chunk.text, chunk.token_id, chunk.finish});
  };
}

std::optional<std::uint64_t> consumed_tokens(const EngineError& error) {
  // A candidate-tree delivery failure reports its committed count, which takes precedence over the
  // error's general consumed count.
  if (const auto* delivery = error.cause<CandidateTreeOutputDeliveryError>()) return delivery->committed_tokens;
  return error.consumed_tokens();
}

std::expected<GenerateResult, EngineError> generate_in_pipeline_session(EngineState& engine, std::uint64_t session,
                                                                        workflow::PassContext context,
                                                                        PipelineObserver* observer,
                                                                        const TokenCallback* stream) {
  // Fails with "session N not found" when the engine has no workflow road or the road holds no
  // entry for this number.
  VANTRO_TRY(generate_with_pipeline_session_lookup(
      engine.workflow_road ? &engine.workflow_road->pipeline_sessions : nullptr, session));
  const auto name = std::to_string(session);
  // The decimal name makes generate_with_pipeline_callbacks parse it back, find the reserved entry
  // and use this number as the request id.
  context.session = name;
  auto attempt = generate_with_pipeline_callbacks(engine, std::move(context), observer, stream);
  if (!attempt) {
    if (const auto consumed = consumed_tokens(attempt.error())) {
      // The entry exists by the lookup above. A failed attempt that committed tokens still grows
      // the count so it tracks what the pipeline holds.
      auto& held = engine.workflow_road->pipeline_sessions[session];
      held = base::saturating_add(held, *consumed);
    }
    return std::unexpected(std::move(attempt.error()));
  }
  auto result = std::move(*attempt);
  auto& count = engine.workflow_road->pipeline_sessions[session];
  std::optional<std::vector<std::int64_t>> conversation;
  if (engine.pipeline) {
    auto read = workflow::session_conversation(*engine.pipeline, name);
    if (!read) {
      // The turn committed its tokens before the conversation could be read.
      count = base::saturating_add(count, result.token_ids.size());
      return std::unexpected(std::move(read.error()));
    }
    conversation = std::move(*read);
  }
  if (conversation) {
    // A readable conversation sets the count outright: count 100, 12 new tokens and a 140-token
    // conversation give 140, not 112.
    count = conversation->size();
  } else {
    count = base::saturating_add(count, result.token_ids.size());
  }
  return result;
}

}  // namespace vantro::engine::pipeline_generation
