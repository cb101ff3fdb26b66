// Generation on an engine built from a workflow package: scheduler admission, the prompt and the
// end-of-sequence ids, then the package's generation driver (a specialised speculative driver when
// the package declares one and it is installed, otherwise the generic generation workflow).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/decode_core/token_policy.hpp"
#include "pipeline/turns/execution_admission.hpp"
#include "pipeline/turns/staged_tool_protocol.hpp"
#include "pipeline/workflow/binding.hpp"
#include "vantro/engine/generate.hpp"
#include "vantro/scheduler/scheduler.hpp"

namespace vantro::engine {
struct EngineState;
}

namespace vantro::engine::pipeline_generation {

// Told once per request, after scheduler admission and before generation.
class PipelineObserver {
 public:
  virtual ~PipelineObserver() = default;
  virtual void on_admitted(const scheduler::Admission& admission) = 0;
};

// What a specialised driver receives: the engine, the prepared pass context (prompt as ids, stop
// ids added) and the caller's stream.
struct DriverCall {
  EngineState& engine;
  workflow::PassContext context;
  const TokenCallback* stream = nullptr;
  // The request's staged tool-call decoder when its policy observes tool calls.
  workflow::StagedToolProtocol* tool_protocol = nullptr;
};
using PipelineDriver = std::function<std::expected<GenerateResult, EngineError>(DriverCall&)>;

// The workflow road of an engine: the package's execution admission, the speculative drivers
// installed for it, and the token counts of the reserved pipeline sessions.
struct WorkflowRoad {
  turns::WorkflowExecutionAdmission admission;
  bool dflash_plan = false;  // the package declares a DFlash flat-block proposal
  PipelineDriver candidate_tree_driver;
  PipelineDriver dflash_driver;
  std::map<std::uint64_t, std::uint64_t> pipeline_sessions;
};

std::expected<GenerateResult, EngineError> generate_with_pipeline_callbacks(EngineState& engine,
                                                                            workflow::PassContext context,
                                                                            PipelineObserver* observer,
                                                                            const TokenCallback* stream);

// A tool-call policy that observes, with the package's protocol.
struct ResolvedToolPolicy {
  turns::ToolPolicy policy;
  metadata::ToolEnvelopeFormat protocol = metadata::ToolEnvelopeFormat::TaggedJson;
};
// None for the policy none; an observing policy needs a non-empty function name (when it names
// one) and a supported tool protocol declared by the package.
std::expected<std::optional<ResolvedToolPolicy>, EngineError> check_tool_call_policy(
    const metadata::InferenceMetadata& metadata, const workflow::ToolCallPolicy& policy);

// The request's staged tool-call decoder: none when the policy observes nothing.
std::unique_ptr<turns::StagedToolDecoder> staged_tool_decoder(const std::optional<ResolvedToolPolicy>& policy);

// A sampler that a caller below the public surface supplies for one request in place of the
// engine's own sampling.
class CallerSampler {
 public:
  virtual ~CallerSampler() = default;
  virtual std::expected<TokenId, EngineError> sample(std::span<const float> logits) = 0;
};

// The single-decoder road of a request: a decoder turn on a fresh request session, ended whatever
// the turn's outcome.
std::expected<GenerateResult, EngineError> generate_decoder_request(EngineState& engine, GenerateRequest request,
                                                                    const workflow::ToolCallPolicy& policy,
                                                                    PipelineObserver* observer,
                                                                    const TokenCallback* stream);

// One atomic decoder turn on an open decoder session of a single-decoder engine; on an engine
// without a decoder runtime, the request runs in the reserved pipeline session `session`.
std::expected<GenerateResult, EngineError> run_decoder_turn(EngineState& engine, std::uint64_t session,
                                                            GenerateRequest request, CallerSampler* sampler,
                                                            const workflow::ToolCallPolicy& policy,
                                                            PipelineObserver* observer, const TokenCallback* stream);

// Opens a persistent decoder session on a single-decoder engine and returns its id; its decoder
// state and KV carry over from turn to turn until it is ended. Internal: neither the public engine
// nor Python reaches it (tests and in-process callers do).
std::expected<std::uint64_t, EngineError> open_persistent_decoder_session(EngineState& engine);

// Ends a persistent decoder session and releases its state and KV.
std::expected<void, EngineError> end_persistent_decoder_session(EngineState& engine, std::uint64_t session);

// A persistent session of `sessions` (the decoder sessions, or the reserved pipeline sessions) by
// id: its entry, or "session {} not found" when the table has none under it.
template <class Sessions>
std::expected<typename Sessions::iterator, EngineError> generate_with_pipeline_session_lookup(Sessions* sessions,
                                                                                              std::uint64_t id) {
  if (sessions) {
    if (const auto it = sessions->find(id); it != sessions->end()) return it;
  }
  return std::unexpected(EngineError::message(fmt::format("session {} not found", id)));
}

// The caller's token callback as the workflow drivers' chunk callback.
std::optional<workflow::StreamCallback> stream_chunks(const TokenCallback* stream);

// How many tokens a failed attempt consumed, when its error says (any failure after a commit).
std::optional<std::uint64_t> consumed_tokens(const EngineError& error);

// Runs a request inside a reserved pipeline session and updates the session's token count; a
// failure that consumed tokens still adds them.
std::expected<GenerateResult, EngineError> generate_in_pipeline_session(EngineState& engine, std::uint64_t session,
                                                                        workflow::PassContext context,
                                                                        PipelineObserver* observer,
                                                                        const TokenCallback* stream);

// A session name that is a decimal number: optional "+", then ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_session_number(std::string_view name);

// Enqueues the request and admits it; anything but our own request admitted is an error.
std::expected<scheduler::Admission, EngineError> admit_to_scheduler(scheduler::Scheduler& scheduler,
                                                                    std::uint64_t request_id, std::uint64_t tokens,
                                                                    std::uint64_t max_new_tokens, bool flag);

// The package's explicit end-of-sequence ids, else (documents before v1.2) the model directory's.
std::expected<std::vector<TokenId>, EngineError> request_eos_token_ids(const metadata::InferenceMetadata& metadata,
                                                                       std::span<const TokenId> model_dir_eos_ids);

}  // namespace vantro::engine::pipeline_generation
