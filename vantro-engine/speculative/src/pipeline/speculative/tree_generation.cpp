/*
 * Runs candidate-tree speculative generation over the ORT workflow pipeline. Every precondition is
 * checked before anything runs: admission, backend, positive max_new_tokens, contract, an admitted
 * candidate-tree plan and sampling options. A prompt already at the context limit can end the
 * request immediately. A CandidateTreeHost is otherwise built from seam state holding the plan's
 * sites and bindings, the RNG and the control callbacks, and the workflow turn runs through it.
 * The committed canonical tokens must equal what the host staged. They are then optionally
 * streamed, with errors after the commit carrying the staged or committed token count.
 */
#include "pipeline/speculative/tree_generation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/values/engine_failure.hpp"
#include "engine/errors/component_errors.hpp"
#include "engine/errors/session_errors.hpp"
#include "pipeline/speculative/canonical_output.hpp"
#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/interpreter.hpp"
#include "pipeline/workflow/prepared_turn.hpp"
#include "pipeline/workflow/values.hpp"
#include "pipeline/workflow/turn.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/engine/decode/generate_options.hpp"
#include "vantro/metadata/load_error.hpp"

namespace vantro::engine::speculative {
namespace {

constexpr std::string_view kSamplingAdmissionContext = "candidate-tree sampling admission failed before component execution";

// Only a flat id list or a single token row has a length; multi-row prompts return nullopt, which
// disables the context-limit shortcut.
std::optional<std::uint64_t> prompt_length(const workflow::WorkflowPrompt& prompt) {
  if (const auto* ids = std::get_if<workflow::PromptTokenIds>(&prompt)) return ids->ids.size();
  if (const auto* rows = std::get_if<workflow::PromptTokenRows>(&prompt); rows && rows->rows.size() == 1) {
    return rows->rows[0].size();
  }
  return std::nullopt;
}

// A seam that recorded no finish reason is treated as having hit the token limit.
FinishReason::Kind finish_kind(std::optional<FinishReason::Kind> kind) { return kind.value_or(FinishReason::Kind::MaxTokens); }

CandidateTreeOutputDeliveryError delivery_error(std::uint64_t committed, std::string message) {
  return CandidateTreeOutputDeliveryError{committed, std::move(message)};
}

}  // namespace

// Returns nullopt unless there is a contract and the admission holds a candidate-tree plan.
// Participant names are sorted, so the summary does not depend on the plan's order.
std::optional<CandidateTreeExecutionPlan> candidate_tree_execution_plan(
    const std::optional<metadata::SpeculativeContract>& contract, const turns::WorkflowExecutionAdmission& admission) {
  if (!contract) return std::nullopt;
  const auto* admitted = std::get_if<turns::WorkflowExecutionAdmission::CandidateTree>(&admission.value);
  if (!admitted) return std::nullopt;
  const auto& plan = admitted->plan;
  CandidateTreeExecutionPlan out;
  out.version = plan.version;
  out.proposer = plan.proposer;
  out.target = plan.target;
  for (const auto& participant : plan.rollback_participants) out.rollback_participants.push_back(participant.name);
  std::sort(out.rollback_participants.begin(), out.rollback_participants.end());
  out.topology = plan.topology_kind == turns::CandidateTreeTopologyKind::AncestorMask ? "ancestor_mask" : "parent_indices";
  out.max_proposal_width = plan.max_proposal_width;
  out.distribution_preserving = contract->distribution_preserving;
  out.probabilities_declared = contract->verification.probabilities.has_value();
  return out;
}

// Returns true when the options do not sample. It returns false when sampling is admitted, which
// requires the contract to pass the speculative sampling check and the options to leave the target
// distribution unchanged.
std::expected<bool, EngineError> admit_candidate_tree_sampling(const metadata::SpeculativeContract& contract,
                                                               const GenerateOptions& options) {
  if (!decode::samples(options)) return true;
  if (auto allowed = metadata::check_speculative_sampling(contract); !allowed) {
    return std::unexpected(
        EngineError::message(std::move(allowed.error())).with_context(std::string(kSamplingAdmissionContext)));
  }
  // Exact means temperature 1, no truncation or penalty settings, and no DRY, mirostat, XTC or
  // constraint.
  const bool exact = options.temperature == 1.0f && options.top_p >= 1.0f && options.typical_p >= 1.0f &&
                     options.min_p == 0.0f && options.top_a == 0.0f && options.frequency_penalty == 0.0f &&
                     options.presence_penalty == 0.0f && options.repetition_penalty <= 1.0f && options.top_k == 0 &&
                     !options.dry && !options.mirostat && !options.xtc && !options.constraint;
  if (!exact) {
    return std::unexpected(EngineError::static_message(
        "candidate-tree sampling currently preserves the exact declared target distribution only; "
        "temperature/logit processors/grammar require matching proposer-side transforms and are refused before "
        "transaction admission"));
  }
  return false;
}

std::expected<GenerateResult, EngineError> run_candidate_tree_generation(CandidateTreeEngine engine,
                                                                         CandidateTreeRequest request) {
  return base::guard(values::engine_failure, [&]() -> std::expected<GenerateResult, EngineError> {
    const GenerateOptions options = request.context.request.options;
    // Preconditions, before anything is touched.
    if (auto refused = engine.admission.unavailability_error()) return std::unexpected(EngineError(std::move(*refused)));
    if (engine.backend == EngineDecodeBackend::Native) {
      return std::unexpected(EngineError::static_message(
          "candidate-tree execution is implemented for the ORT workflow backend; selected backend is Native"));
    }
    if (options.max_new_tokens == 0) {
      return std::unexpected(EngineError::static_message("candidate-tree generation requires max_new_tokens to be positive"));
    }
    if (!engine.contract) {
      return std::unexpected(EngineError::static_message("candidate-tree generation was selected without a speculative contract"));
    }
    const auto* admitted = std::get_if<turns::WorkflowExecutionAdmission::CandidateTree>(&engine.admission.value);
    if (!admitted) {
      return std::unexpected(
          EngineError::static_message("candidate-tree generation has no construction-time SSA/dataflow execution plan"));
    }
    const auto& plan = admitted->plan;
    VANTRO_TRY(admit_candidate_tree_sampling(*engine.contract, options));

    // Applies only when the seam is outside the loop body. With max_context 100 and a 100-token
    // prompt, the request finishes with Length and runs no component.
    if (!plan.seam_in_loop_body && options.max_context) {
      const auto length = prompt_length(request.context.request.prompt);
      if (length && *length >= *options.max_context) {
        VANTRO_TRY_ASSIGN(auto finished, finish_at_initial_boundary(request.tool_protocol,
                                                                    "candidate-tree initial context-limit boundary",
                                                                    FinishReason::Kind::Length));
        GenerateResult out;
        out.finish_reason = FinishReason{finished.finish};
        out.tool_calls = std::move(finished.tool_calls);
        return out;
      }
    }

    const auto length = options.max_context ? prompt_length(request.context.request.prompt) : std::nullopt;
    // With max_context 100 and a 60-token prompt, 40 tokens of context remain, which bounds the
    // size reserved for the generated ids.
    const std::optional<std::uint64_t> context_left =
        length && *length < *options.max_context ? std::optional(*options.max_context - *length) : std::nullopt;
    VANTRO_TRY_ASSIGN(auto pass, workflow::prepare_workflow_turn_checked(engine.pipeline, engine.admission,
                                                                         std::move(request.context)));
    // An unseeded request draws from entropy, as plain decoding does.
    VANTRO_TRY_ASSIGN_CONTEXT(auto seeded, decode::seed_sampling_rng(options.seed), EngineError);
    decode::SamplingRng rng = seeded;

    // The control is copied into this frame, and the callbacks below capture it by reference, so
    // they must not outlive this call.
    workflow::GenerationControl control = request.control ? *request.control : workflow::GenerationControl{};
    // Shared by the checkpoint and the stop probe: each checkpoint stores its latest token, the
    // probe hands that token to stop, and the value is 0 before the first checkpoint.
    auto boundary_token = std::make_shared<std::uint64_t>(0);
    CandidateTreeSeamState seam;
    seam.proposer_name = plan.proposer;
    seam.target_name = plan.target;
    seam.proposer_site = plan.proposer_location;
    seam.target_site = plan.target_location;
    seam.options = options;
    seam.generated.reserve(workflow::generated_ids_reservation(options.max_new_tokens, context_left));
    seam.proposer_bindings = workflow::PortBindings(plan.proposer_outputs.begin(), plan.proposer_outputs.end());
    seam.target_bindings = workflow::PortBindings(plan.target_outputs.begin(), plan.target_outputs.end());
    seam.tool_protocol = request.tool_protocol;
    seam.tokenizer = engine.tokenizer;
    seam.control = &control;
    if (control.boundary) {
      seam.checkpoint = [&control, boundary_token](GenerationBoundary boundary) -> std::expected<void, EngineError> {
        VANTRO_TRY_ASSIGN(*boundary_token, control.boundary(boundary));
        return {};
      };
    }
    if (control.stop) seam.stop_probe = [&control, boundary_token]() { return control.stop(*boundary_token); };
    seam.rng = &rng;
    seam.accepted_tokens_output = plan.accepted_path_binding;

    PipelineTreeComponents components(engine.pipeline, plan, *engine.contract);
    CandidateTreeHost host(plan, components, std::move(seam));
    // With the seam inside the loop body, the host runs a single step per call.
    host.single_step = plan.seam_in_loop_body;
    VANTRO_TRY_ASSIGN(auto turn, workflow::execute_workflow_turn(engine.pipeline, std::move(pass), &host));

    // The turn is committed: failures reading it back report the tokens it staged.
    GenerateResult out;
    // The turn is already committed here, so a failure in this block is reported with the number
    // of tokens the host staged.
    auto read_back = [&]() -> std::expected<void, EngineError> {
      // The committed canonical output must be what the host saw staged into it.
      auto outputs = workflow::collect_workflow_outputs(engine.pipeline, turn.env);
      std::vector<CanonicalJournalEntry> entries;
      if (auto it = outputs.find(plan.canonical_token_output); it != outputs.end()) {
        entries.push_back(CanonicalJournalEntry{plan.canonical_token_output, &it->second});
      }
      VANTRO_TRY_ASSIGN(const auto committed, collect_canonical_tokens(entries, plan.canonical_token_output));
      // The committed canonical tokens must match the host's staged output token for token.
      if (committed != host.staged_output()) {
        return std::unexpected(EngineError::message(fmt::format(
            "candidate-tree committed S4 output '{}' diverged from its admitted authored accepted-path publication plan",
            plan.canonical_token_output)));
      }
      auto& state = host.seam();
      FinishReason::Kind finish = finish_kind(state.finish);
      // A default MaxTokens finish becomes EosToken when the pipeline's pass statistics hold
      // last_finish_code 1.
      if (finish == FinishReason::Kind::MaxTokens) {
        VANTRO_TRY_ASSIGN(const auto stats, engine.pipeline.state.pass_statistics.read());
        if (stats->last_finish_code == 1) finish = FinishReason::Kind::EosToken;
      }
      // One adapter use of the speculative block is recorded per seam step.
      for (std::uint64_t i = 0; i < state.steps; ++i) {
        VANTRO_TRY(workflow::record_adapter_use(engine.pipeline, "vantro.speculative-block"));
      }
      if (engine.accepted_paths) *engine.accepted_paths = std::move(state.records);
      // A tool-call stop reason supplies the tool calls and overrides the finish reason to
      // ToolCalls.
      if (state.stop_reason) {
        if (auto* calls = std::get_if<workflow::ToolCalls>(&*state.stop_reason)) {
          out.tool_calls = std::move(*calls);
          finish = FinishReason::Kind::ToolCalls;
        }
      }
      out.finish_reason = FinishReason{finish};
      out.text = host.committed_text();
      out.token_ids = committed;
      return {};
    }();
    if (!read_back) {
      return std::unexpected(std::move(read_back.error()).with_consumed_tokens(host.staged_output().size()));
    }
    const auto& committed = out.token_ids;

    // Delivery runs on committed state: its failures report the committed count.
    const std::uint64_t count = committed.size();
    // The stop request is checked after commit; an error in that check becomes a delivery error
    // carrying the committed count.
    auto stop = workflow::generation_stop_requested(control);
    if (!stop) {
      return std::unexpected(engine_error_from_output_delivery(
          delivery_error(count, fmt::format("post-commit output checkpoint failed: {}", stop.error().chained()))));
    }
    if (request.stream) {
      // A stop already requested before streaming fails the request without calling the callback.
      if (*stop) {
        return std::unexpected(
            engine_error_from_output_delivery(delivery_error(count, "delivery was cancelled before the first callback")));
      }
      const auto& pieces = host.token_texts();
      // Each committed token is sent as one chunk, and the finish reason rides only on the last
      // chunk. A token without text gets an empty string, and zero committed tokens produce no
      // callbacks.
      for (std::size_t i = 0; i < committed.size(); ++i) {
        std::optional<FinishReason> last;
        if (i + 1 == committed.size()) last = out.finish_reason;
        workflow::StreamChunk chunk{last, i < pieces.size() ? pieces[i] : std::string(), committed[i]};
        if (auto delivered = (*request.stream)(chunk); !delivered) {
          return std::unexpected(engine_error_from_output_delivery(
              delivery_error(count, fmt::format("callback failed at token {}: {}", i, delivered.error().chained()))));
        }
      }
    }
    return out;
  });
}

}  // namespace vantro::engine::speculative
