/*
 * Runs one DFlash speculative generation request. generate validates admission and options,
 * prepares the workflow turn, seeds rollback state values from the environment and the session's
 * stores, and runs the target once over the prompt. Each cycle picks an anchor from the target's
 * last logits row and has the proposer draft a block. The target then verifies anchor plus draft,
 * is rerun on the accepted path from the cycle's baseline state, and that prefix is committed to
 * the rollback state. Only after the loop is session state committed, guarded against a stale
 * baseline, and only then is output streamed.
 */
#include "pipeline/speculative/dflash_generation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "engine/errors/component_errors.hpp"
#include "engine/errors/session_errors.hpp"
#include "pipeline/speculative/dflash_block.hpp"
#include "pipeline/speculative/probability_rows.hpp"
#include "pipeline/workflow/prepared_turn.hpp"
#include "pipeline/workflow/values.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/engine/decode/generate_options.hpp"

namespace vantro::engine::speculative {

namespace {

using workflow::AbortReason;
using workflow::GenerationCheckpoint;
using workflow::workflow_error;

// Turns an ORT result into the engine's error type so the engine's try macros can use it.
template <class T>
std::expected<T, EngineError> ort_result(ort::Result<T> r) {
  if (!r) return std::unexpected(EngineError(std::move(r.error())));
  return std::move(*r);
}

// Forward declaration, needed because this function and collect_invocation call each other.
void collect_invocations(const std::vector<metadata::WorkflowStep>& steps, DFlashWorkflowView& view);

// Records, for each invoke step reached, its port-to-value bindings under the component name.
// Sequences, loop setup and body, every branch case and any default branch are walked recursively.
// Other step kinds add nothing.
void collect_invocation(const metadata::WorkflowStep& step, DFlashWorkflowView& view) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, metadata::InvokeStep>) {
          ComponentInvocationBindings b;
          for (const auto& [port, value] : s.inputs) b.inputs.emplace(port, value);
          for (const auto& [port, value] : s.outputs) b.outputs.emplace(port, value);
          view.invocations.emplace(s.component, std::move(b));
        } else if constexpr (std::is_same_v<S, metadata::SequenceStep>) {
          collect_invocations(s.steps, view);
        } else if constexpr (std::is_same_v<S, metadata::LoopStep>) {
          collect_invocations(s.setup, view);
          collect_invocations(s.steps, view);
        } else if constexpr (std::is_same_v<S, metadata::BranchStep>) {
          for (const auto& [label, c] : s.cases) collect_invocation(c, view);
          if (s.default_step) collect_invocation(**s.default_step, view);
        }
      },
      static_cast<const metadata::WorkflowStep::variant&>(step));
}

void collect_invocations(const std::vector<metadata::WorkflowStep>& steps, DFlashWorkflowView& view) {
  for (const auto& step : steps) collect_invocation(step, view);
}

}  // namespace

// Builds one feed per declared target input. When block is given, it replaces the prompt tokens
// port. Ports that read a read/write state take their value from rollback. All other ports come
// from env.
std::expected<void, EngineError> invoke_dflash_target(const std::string& name, const DFlashExecutionBinding& binding,
                                                      const DFlashWorkflowView& view, const ort::Session* target,
                                                      workflow::ValueEnv& env, const RollbackValues& rollback,
                                                      const std::vector<std::int64_t>* block) {
  std::vector<std::pair<std::string, const ort::OrtTensor*>> feeds;
  std::optional<ort::OrtTensor> tokens;
  for (const auto& [port, value_name] : binding.target.inputs) {
    if (block && port == binding.prompt_tokens_input) {
      // The block length becomes an int64 tensor dimension, so a length that does not fit is
      // refused.
      if (block->size() > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(workflow_error("DFlash verifier block length does not fit the target tensor shape"));
      VANTRO_TRY_ASSIGN(tokens, ort_result(ort::OrtTensor::from_i64_slice(
                                    *block, {1, static_cast<std::int64_t>(block->size())})));
      // tokens is declared outside the loop because feeds keeps only its address, which must stay
      // valid until the run.
      feeds.emplace_back(port, &*tokens);
      continue;
    }
    if (const auto state = read_write_state_of_port(view, name, port)) {
      const auto* value = rollback.get(*state);
      if (!value)
        return std::unexpected(workflow_error(
            fmt::format("DFlash target input '{}' reads rollback state '{}', which is unavailable", port, *state)));
      feeds.emplace_back(port, value);
      continue;
    }
    const auto* value = env.get(value_name);
    if (!value)
      return std::unexpected(workflow_error(
          fmt::format("DFlash target input '{}' references unavailable workflow value '{}'", port, value_name)));
    feeds.emplace_back(port, value);
  }
  // The loaded-session check comes after the feeds are built, so a missing input is reported
  // before a missing target.
  if (!target)
    return std::unexpected(
        workflow_error(fmt::format("workflow ONNX component '{}' selected for '{}' was not loaded", name, name)));
  auto ran = target->run(feeds);
  if (!ran)
    return std::unexpected(EngineError(std::move(ran.error())).with_context(fmt::format("invoke DFlash target '{}'", name)));
  const auto& names = target->output_names();
  std::vector<std::pair<std::string, ort::OrtTensor>> produced;
  // Outputs are paired with names by position; anything beyond the shorter of the two lists is
  // dropped.
  for (std::size_t i = 0; i < ran->size() && i < names.size(); ++i) {
    const auto bound = binding.target.outputs.find(names[i]);
    if (bound == binding.target.outputs.end())
      return std::unexpected(
          workflow_error(fmt::format("DFlash target '{}' produced undeclared output '{}'", name, names[i])));
    produced.emplace_back(bound->second, std::move((*ran)[i]));
  }
  // env changes only after every output has found a declared binding. An undeclared output
  // therefore leaves env as it was.
  for (auto& [value_name, value] : produced) env.insert(value_name, std::move(value));
  return {};
}

namespace {

// The DFlash driver's view of one request, shared by its steps.
struct Driver {
  // engine, binding and view are references, so the objects they name must outlive the Driver.
  const DFlashEngineView& engine;
  const DFlashExecutionBinding& binding;
  const DFlashWorkflowView& view;
  DFlashPackage package;
  // Stays null when the pipeline holds no session for the contract's target; that is reported only
  // when invoke_target runs.
  const ort::Session* target = nullptr;

  // Gathers the contract with the target's and proposer's input bindings, which the
  // rollback-binding helpers need.
  DFlashPlanView plan() const {
    DFlashPlanView p;
    p.contract = engine.contract;
    p.target_inputs = binding.target.inputs;
    p.proposer_inputs = binding.proposer.inputs;
    return p;
  }

  // The host views of the transaction-local states under the workflow values their ports read;
  // fails when a state a target or proposer port reads has no value.
  std::expected<DFlashParticipants, EngineError> rollback_inputs(const RollbackValues& rollback) const {
    DFlashParticipants inputs;
    VANTRO_TRY(bind_dflash_rollback_inputs(plan(), view, rollback, inputs));
    return inputs;
  }

  // Runs the target once; `block` replaces its token input.
  std::expected<void, EngineError> invoke_target(workflow::ValueEnv& env, const RollbackValues& rollback,
                                                 const std::vector<std::int64_t>* block) const {
    return invoke_dflash_target(engine.contract->target, binding, view, target, env, rollback, block);
  }

  // Each rollback state the target writes back takes the value the prefill produced for it.
  std::expected<void, EngineError> take_prefill_state(const workflow::ValueEnv& env, RollbackValues& rollback) const {
    for (const auto& state : engine.contract->rollback_state) {
      const auto port = state_output_port(view, engine.contract->target, state);
      // A state with no output port on the target, or no binding, is skipped and keeps whatever
      // value rollback already held.
      if (!port) continue;
      const auto bound = binding.target.outputs.find(*port);
      if (bound == binding.target.outputs.end()) continue;
      const auto* value = env.get(bound->second);
      if (!value)
        return std::unexpected(workflow_error(fmt::format("DFlash target prefill did not produce state '{}' output '{}'",
                                                          state, bound->second)));
      VANTRO_TRY_ASSIGN(auto copy, workflow::clone_value(*value));
      rollback.insert(state, std::move(copy));
    }
    return {};
  }

  // Stores a copy of each committed state under the values the components' state ports read.
  std::expected<void, EngineError> write_back(const RollbackValues& rollback, workflow::ValueEnv& env) const {
    // rollback_inputs maps each workflow value that a state port reads to its rollback value. Each
    // one is cloned into env so the next component run reads the committed state.
    VANTRO_TRY_ASSIGN(const auto states, rollback_inputs(rollback));
    for (const auto& [value_name, host] : states) {
      VANTRO_TRY_ASSIGN(auto copy, workflow::clone_value(host.get()));
      env.insert(value_name, std::move(copy));
    }
    return {};
  }
};

// The target's next token from the last row of its logits.
std::expected<std::int64_t, EngineError> select_dflash_target_token(const DFlashExecutionBinding& binding,
                                                                    const workflow::ValueEnv& env,
                                                                    const GenerateOptions& options,
                                                                    decode::SamplingRng& rng) {
  const auto& ref = binding.proposal->outputs->verifier_logits;
  const auto bound = binding.target.outputs.find(ref.output);
  if (bound == binding.target.outputs.end())
    return std::unexpected(
        workflow_error(fmt::format("DFlash target logits {}::{} have no workflow binding", ref.component, ref.output)));
  const auto* value = env.get(bound->second);
  if (!value)
    return std::unexpected(
        workflow_error(fmt::format("DFlash target did not produce declared logits value '{}'", bound->second)));
  const auto& shape = value->shape();
  // Refuses any rank other than 3, any batch other than 1, and empty sequence or vocabulary
  // extents.
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 || shape[2] < 1)
    return std::unexpected(workflow_error(fmt::format(
        " DFlash target logits have shape [{}]; expected [1, sequence, vocabulary]", fmt::join(shape, ", "))));
  VANTRO_TRY_ASSIGN(const auto logits, ort_result(value->to_vec_f32()));
  const auto vocabulary = static_cast<std::size_t>(shape[2]);
  if (logits.size() < vocabulary)
    return std::unexpected(workflow_error("DFlash target logits omit their final token distribution"));
  // The last row starts at (rows − 1) × vocabulary. For shape [1, 5, V] with 5V floats, it starts
  // at 4V.
  const std::span<const float> row(logits.data() + (logits.size() / vocabulary - 1) * vocabulary, vocabulary);
  if (!decode::samples(options)) return static_cast<std::int64_t>(dflash_argmax(row));
  const auto p = softmax_with_temperature(row, options.temperature);
  // In sampling mode each anchor consumes one variate from the request's shared generator.
  VANTRO_TRY_ASSIGN(const auto token, sample_dflash_row(p, rng.next_variate()));
  return static_cast<std::int64_t>(token);
}

// True only when every truncation, penalty and constraint option is at its pass-through setting.
// Sampling requires this because verification compares the proposal with the plain
// temperature-scaled target distribution.
bool neutral_processors(const GenerateOptions& o) {
  return o.top_p >= 1.0f && o.top_k == 0 && o.min_p == 0.0f && o.top_a == 0.0f && o.typical_p >= 1.0f &&
         o.repetition_penalty <= 1.0f && o.frequency_penalty == 0.0f && o.presence_penalty == 0.0f && !o.dry &&
         !o.mirostat && !o.xtc && !o.constraint;
}

// Without a protocol, returns finish unchanged. A protocol that finishes with a non-empty call
// list copies the calls out and overrides finish with ToolCalls.
std::expected<FinishReason, EngineError> tool_finish(workflow::StagedToolProtocol* protocol, std::string_view label,
                                                     std::string_view failure, FinishReason finish,
                                                     std::vector<ToolCall>& calls) {
  if (!protocol) return finish;
  auto done = protocol->finish(label);
  if (!done) return std::unexpected(workflow::tool_protocol_error_with_context(std::move(done.error()), failure));
  if (*done && !(*done)->empty()) {
    calls = **done;
    return FinishReason{FinishReason::Kind::ToolCalls};
  }
  return finish;
}

std::expected<std::string, EngineError> decode_text(const values::TokenTextDecoder* tokenizer,
                                                    std::span<const TokenId> ids) {
  // Without a tokenizer the text is empty; the token ids are still returned.
  if (!tokenizer) return std::string();
  VANTRO_TRY_ASSIGN_CONTEXT(auto text, tokenizer->decode_token_ids(ids), EngineError);
  return text;
}

std::expected<GenerateResult, EngineError> generate(const DFlashEngineView& engine, DFlashGenerationRequest& request) {
  if (!engine.pipeline || !engine.turn_counter)
    return std::unexpected(workflow_error("DFlash generation requires a loaded workflow pipeline"));
  auto& pipeline = *engine.pipeline;
  std::shared_ptr<DFlashPipelineState> shared_state;
  {
    // The first request creates the shared pipeline state. The braces end the slot's lifetime
    // before generation goes on.
    VANTRO_TRY_ASSIGN(auto slot, pipeline.state.dflash.write());
    if (!*slot) *slot = std::make_shared<DFlashPipelineState>();
    shared_state = *slot;
  }
  // A state supplied by the engine takes precedence over the shared pipeline one; the trace and
  // proposer weights are kept in whichever is chosen.
  auto& state = engine.state ? *engine.state : *shared_state;
  const GenerateOptions options = request.context.request.options;  // the context moves into the pass below
  const DFlashPackage package{engine.admission, engine.contract, &pipeline.spec};

  // Admission: nothing runs and nothing changes on refusal.
  if (!engine.admission)
    return std::unexpected(workflow_error("metadata preflight stores the typed execution admission before loading"));
  if (auto refused = engine.admission->unavailability_error()) return std::unexpected(EngineError(std::move(*refused)));
  if (options.max_new_tokens == 0)
    return std::unexpected(workflow_error("DFlash generation requires max_new_tokens to be positive"));
  if (!engine.contract)
    return std::unexpected(workflow_error("DFlash generation was selected but the package declares no speculation"));
  const auto view = dflash_workflow_view(pipeline.spec);
  VANTRO_TRY_ASSIGN(const auto binding, resolve_dflash_execution(*engine.contract, view));
  const bool sampling = decode::samples(options);
  // Sampling is refused before the proposer runs, so a refused request leaves draft state
  // untouched.
  if (sampling) {
    if (!binding.proposal->outputs->proposal_probabilities)
      return std::unexpected(workflow_error(
          "DFlash sampling requires a declared proposal probability distribution; refuse before proposer execution "
          "rather than mutating draft state with an unverifiable proposal"));
    if (!neutral_processors(options))
      return std::unexpected(workflow_error(
          "DFlash sampling currently supports the exact unwarped target distribution only; processors require matching "
          "proposal-side transforms and are refused before transaction admission"));
  }

  // Preparation.
  auto control = request.control ? request.control : std::make_shared<workflow::GenerationControl>();
  VANTRO_TRY_ASSIGN(auto pass,
                    workflow::prepare_workflow_turn_checked(pipeline, *engine.admission, std::move(request.context)));
  // The committed baseline the turn starts from; a newer one at the semantic commit makes it stale.
  auto bound_version = pass.bound_version;
  VANTRO_TRY_ASSIGN(auto prepared, workflow::take_prepared_turn_parts(std::move(pass)));
  const auto session = prepared.session;
  // When the pass bound no version, the session's current version is read here, with 0 if the
  // session has none. The stale check before the semantic commit compares against it.
  if (session && !bound_version) {
    VANTRO_TRY_ASSIGN(const auto versions, pipeline.state.session_versions.read());
    const auto it = versions->find(*session);
    bound_version = it == versions->end() ? 0 : it->second;
  }
  workflow::ValueEnv env = std::move(prepared.inputs);

  Driver driver{engine, binding, view, package, nullptr};
  // A missing target or proposer session leaves its pointer null, and that is reported only when
  // the component is run.
  if (const auto s = pipeline.sessions.find(engine.contract->target); s != pipeline.sessions.end()) driver.target = &s->second;
  const ort::Session* proposer = nullptr;
  if (const auto s = pipeline.sessions.find(engine.contract->proposer); s != pipeline.sessions.end()) proposer = &s->second;

  // Rollback starts with clones of the participants' current env values. For a session, stored
  // values for the contract's rollback states are then inserted; missing or empty stored entries
  // are skipped.
  VANTRO_TRY_ASSIGN(auto participants, collect_dflash_rollback_participants(driver.plan(), view, env));
  RollbackValues rollback;
  for (const auto& [state, host] : participants) {
    VANTRO_TRY_ASSIGN(auto copy, workflow::clone_value(host.get()));
    rollback.insert(state, std::move(copy));
  }
  // The participant host references are not used after the clones are taken.
  participants.clear();
  if (session) {
    VANTRO_TRY_ASSIGN(const auto stores, pipeline.state.stores.read());
    for (const auto& name : engine.contract->rollback_state) {
      const auto stored = stores->state.find({*session, name});
      if (stored == stores->state.end() || !stored->second) continue;
      VANTRO_TRY_ASSIGN(auto copy, workflow::clone_value(*stored->second));
      rollback.insert(name, std::move(copy));
    }
  }
  // The result is discarded. This only confirms, before any model runs, that every state a port
  // reads has a value.
  VANTRO_TRY(driver.rollback_inputs(rollback));
  const auto prompt_value = binding.target.inputs.find(binding.prompt_tokens_input);
  const auto* prompt = prompt_value == binding.target.inputs.end() ? nullptr : env.get(prompt_value->second);
  if (!prompt)
    return std::unexpected(workflow_error(fmt::format("DFlash target '{}' has no bound prompt token input '{}'",
                                                      engine.contract->target, binding.prompt_tokens_input)));
  VANTRO_TRY_ASSIGN(const auto prompt_ids, ort_result(prompt->to_vec_i64()));
  // An empty prompt is refused before its shape is checked.
  if (prompt_ids.empty()) return std::unexpected(workflow_error("DFlash generation requires at least one prompt token"));
  if (prompt->shape().size() != 2 || prompt->shape()[0] != 1)
    return std::unexpected(workflow_error(fmt::format(
        "DFlash executes one request row in isolation; target prompt tokens have shape [{}], expected [1, sequence]",
        fmt::join(prompt->shape(), ", "))));
  const std::uint64_t prompt_length = prompt_ids.size();

  GenerateResult result;
  // If the prompt alone reaches max_context, the request returns before any model runs. The finish
  // reason is Length unless the tool protocol reports calls.
  if (options.max_context && prompt_length >= *options.max_context) {
    VANTRO_TRY_ASSIGN(result.finish_reason,
                      tool_finish(request.tool_protocol, "DFlash initial context-limit boundary",
                                  "validate DFlash tool protocol before returning", FinishReason{FinishReason::Kind::Length},
                                  result.tool_calls));
    if (result.finish_reason.kind != FinishReason::Kind::ToolCalls) result.finish_reason = {FinishReason::Kind::Length};
    return result;
  }

  // The request's generator: its seed, or entropy as plain decoding draws it.
  auto seeded = decode::seed_sampling_rng(options.seed, request.entropy);
  if (!seeded) return std::unexpected(EngineError::message(seeded.error().message));
  auto rng = std::move(*seeded);

  auto& counter = *engine.turn_counter;
  // The counter saturates instead of wrapping, and one value serves as the turn's baseline id and
  // transaction id and is passed to each cycle's admission.
  if (counter != std::numeric_limits<std::uint64_t>::max()) counter += 1;
  workflow::TurnTransaction turn(std::nullopt, workflow::TurnBaselineId{counter}, workflow::TurnTransactionId{counter},
                                 metadata::WorkflowPublicationMode::CommitOnly);

  // The prefill is the target run with no block, reading the prompt tokens straight from env.
  VANTRO_TRY(driver.invoke_target(env, rollback, nullptr));
  // The prefill's state is where the first cycle starts from.
  VANTRO_TRY(driver.take_prefill_state(env, rollback));

  const auto& contract = *engine.contract;
  const DFlashProposerRuntime proposer_runtime{package, &binding, proposer, &state.weights,
                                               DFlashComponentFiles{&pipeline.spec.components, engine.package_root}};
  // The eos ids are copied as int64 so they compare directly with proposal and path tokens.
  std::vector<std::int64_t> eos(options.eos_token_ids.begin(), options.eos_token_ids.end());
  const auto is_eos = [&](std::int64_t t) { return std::find(eos.begin(), eos.end(), t) != eos.end(); };
  std::vector<DFlashTraceRecord> trace;
  // The absolute position of the next token; it advances by each committed path length.
  std::int64_t position = static_cast<std::int64_t>(prompt_length);
  std::uint64_t cycles = 0;
  FinishReason finish{FinishReason::Kind::MaxTokens};
  auto& generated = result.token_ids;

  // Aborts the cycle transaction, then the turn. Their own results are ignored so that the
  // original error is returned, with context added.
  const auto abort_with = [&](DFlashTransaction& cycle, EngineError error, std::string context) -> EngineError {
    (void)abort_dflash_transaction(package, cycle, rollback, AbortReason::ExecutionFailure);
    (void)turn.abort_to_baseline(AbortReason::ExecutionFailure);
    return std::move(error).with_context(std::move(context));
  };

  bool stopped = false;
  while (!stopped && generated.size() < options.max_new_tokens) {
    const std::uint64_t used = generated.size() + prompt_length;
    if (options.max_context && used >= *options.max_context) {
      finish = {FinishReason::Kind::Length};
      break;
    }
    // Reads the logits of the most recent target run: the prefill in the first cycle, the
    // reconditioning run in later ones.
    VANTRO_TRY_ASSIGN(const auto anchor, select_dflash_target_token(binding, env, options, rng));
    // The width is limited by remaining tokens, the contract's width cap and remaining context.
    // With max_new 10, 7 generated, cap 8, max_context 100 and 95 used, width is min(3, 8, 5) = 3.
    // Because the loop guards keep the first and last terms positive, width 0 comes only from a
    // zero cap.
    std::uint64_t width = std::min<std::uint64_t>(options.max_new_tokens - generated.size(), contract.max_proposal_width);
    if (options.max_context) width = std::min<std::uint64_t>(width, *options.max_context - used);
    if (width == 0) {
      finish = {FinishReason::Kind::Length};
      break;
    }
    // Draws the proposal seed only when sampling, after the anchor's draw. Greedy cycles never
    // advance the generator.
    const std::uint64_t proposal_seed = sampling ? decode::chacha_next_u64(rng) : 0;
    VANTRO_TRY_ASSIGN(auto cycle, admit_dflash_transaction(package, counter, rollback));

    VANTRO_TRY(dflash_generation_checkpoint(*control, turn, GenerationCheckpoint::BeforeProposer, package, cycle, rollback));
    auto proposal = propose_dflash_block(proposer_runtime, env,
                                         {sampling, proposal_seed, eos, anchor, width, position});
    if (!proposal)
      return std::unexpected(abort_with(cycle, std::move(proposal.error()), "DFlash proposer execution failed before commit"));
    VANTRO_TRY(dflash_generation_checkpoint(*control, turn, GenerationCheckpoint::AfterProposer, package, cycle, rollback));

    // The verifier returns one logits row per block entry; row i judges the token after block[i],
    // and the last row is the bonus.
    std::vector<std::int64_t> block{anchor};
    block.insert(block.end(), proposal->tokens.begin(), proposal->tokens.end());
    if (auto ran = driver.invoke_target(env, rollback, &block); !ran)
      return std::unexpected(abort_with(cycle, std::move(ran.error()), "DFlash verifier execution failed before commit"));
    VANTRO_TRY(dflash_generation_checkpoint(*control, turn, GenerationCheckpoint::AfterVerifier, package, cycle, rollback));

    auto verification = verify_dflash_proposal(package, binding, env, proposal->view(), sampling, options.temperature);
    if (!verification)
      return std::unexpected(abort_with(cycle, std::move(verification.error()), "DFlash acceptance failed before commit"));

    std::vector<std::int64_t> path{anchor};
    path.insert(path.end(), verification->tokens.begin(), verification->tokens.end());
    // The path is anchor plus the verified tokens, cut to the remaining token budget and ending at
    // the first EOS. With anchor 11, verified [12, eos, 14] and budget 10, the path is [11, 12,
    // eos] and length is 3.
    std::uint64_t length = std::min<std::uint64_t>(path.size(), options.max_new_tokens - generated.size());
    for (std::uint64_t i = 0; i < length; ++i)
      if (is_eos(path[i])) {
        length = i + 1;
        break;
      }
    path.resize(length);

    // Recondition on the committed path from the cycle's baseline state.
    if (auto ran = driver.invoke_target(env, cycle.baseline, &path); !ran)
      return std::unexpected(
          abort_with(cycle, std::move(ran.error()), "DFlash accepted-path target reconditioning failed before commit"));
    VANTRO_TRY(dflash_generation_checkpoint(*control, turn, GenerationCheckpoint::BeforeAcceptedPrefixCommit, package,
                                            cycle, rollback));

    // The reconditioned logits left in env will supply the next cycle's anchor. If the prefix
    // commit fails, only the turn is aborted here.
    const DFlashCommitProposal committed{proposal->tokens.size(), &proposal->proposer_outputs};
    if (auto done = commit_dflash_accepted_prefix(package, cycle, rollback, committed, env, verification->accepted, length);
        !done) {
      (void)turn.abort_to_baseline(AbortReason::CommitFailure);
      return std::unexpected(std::move(done.error()).with_context("DFlash accepted-prefix state commit failed"));
    }
    // length − 1 leaves out the anchor, and min covers paths cut by EOS or the token limit. With 3
    // accepted but length 2, the trace records 1.
    trace.push_back({proposal->conditioning_sources, proposal->tokens, path,
                     std::min<std::uint64_t>(length - 1, verification->accepted)});
    // Copies the committed states into the env values the ports read, then checks that each one is
    // still present.
    VANTRO_TRY(driver.write_back(rollback, env));
    VANTRO_TRY(driver.rollback_inputs(rollback));

    // Refuses an advance that would overflow int64 before position is moved.
    if (position > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(length))
      return std::unexpected(workflow_error("DFlash absolute position overflow"));
    position += static_cast<std::int64_t>(length);

    const auto first_new = generated.size();
    // Tokens outside TokenId are refused. Because the path already ends at its first EOS, the stop
    // happens at its last element.
    for (const auto token : path) {
      if (token < 0 || token > static_cast<std::int64_t>(std::numeric_limits<TokenId>::max()))
        return std::unexpected(workflow_error("DFlash verifier emitted a token outside the u32 token domain"));
      generated.push_back(static_cast<TokenId>(token));
      if (is_eos(token)) {
        finish = {FinishReason::Kind::EosToken};
        stopped = true;
        break;
      }
    }
    if (request.tool_protocol) {
      if (!request.tokenizer)
        return std::unexpected(workflow_error("DFlash tool-call observation requires the package tokenizer"));
      // Only the tokens appended in this cycle are passed to the protocol.
      auto observed = request.tool_protocol->observe_tokens(
          *request.tokenizer, std::span<const TokenId>(generated).subspan(first_new));
      if (!observed)
        return std::unexpected(workflow::tool_protocol_error_with_context(
            std::move(observed.error()), "DFlash staged tool-call observation failed before commit"));
    }
    // Counts completed cycles, saturating; each one is recorded as one adapter use after commit.
    if (cycles != std::numeric_limits<std::uint64_t>::max()) cycles += 1;
  }

  // End of generation: semantic commit, then delivery.
  VANTRO_TRY_ASSIGN(result.text, decode_text(request.tokenizer, generated));
  VANTRO_TRY_ASSIGN(finish, tool_finish(request.tool_protocol, "DFlash semantic commit",
                                        "validate DFlash tool protocol before semantic commit", finish, result.tool_calls));
  auto began = workflow::begin_semantic_commit(*control);
  if (!began) {
    (void)turn.abort_to_baseline(AbortReason::ExecutionFailure);
    return std::unexpected(std::move(began.error()).with_context("DFlash generation checkpoint failed before semantic commit"));
  }
  // A false result means a stop was requested. The turn is rolled back and its transaction id is
  // reported, or 0 when the outcome is not an abort to baseline.
  if (!*began) {
    VANTRO_TRY_ASSIGN(const auto outcome, turn.abort_to_baseline(AbortReason::Cancellation));
    const auto* aborted = std::get_if<workflow::TurnAbortToBaseline>(&outcome);
    DFlashGenerationCancelled cancelled;
    cancelled.boundary = GenerationCheckpoint::BeforeSemanticCommit;
    cancelled.outcome.transaction = TurnTransactionId{aborted ? aborted->transaction.value : 0};
    return std::unexpected(dflash_checkpoint_error(std::move(cancelled)));
  }
  // A turn prepared against an older committed baseline must not overwrite a newer one.
  if (session && bound_version) {
    std::uint64_t current = 0;
    {
      VANTRO_TRY_ASSIGN(const auto versions, pipeline.state.session_versions.read());
      const auto it = versions->find(*session);
      current = it == versions->end() ? 0 : it->second;
    }
    if (current != *bound_version) {
      fail_semantic_commit(*control);
      (void)turn.abort_to_baseline(AbortReason::CommitFailure);
      return std::unexpected(workflow_error(fmt::format(
          "prepared workflow turn for session '{}' is stale: it bound committed baseline version {}, but version {} is "
          "current. Rebuild the execution plan after the earlier turn completes.",
          *session, *bound_version, current)));
    }
  }
  // On failure the semantic commit is marked failed before the turn is aborted, just as the stale
  // check does.
  if (auto committed = commit_dflash_session_state(pipeline, contract, session, rollback); !committed) {
    fail_semantic_commit(*control);
    (void)turn.abort_to_baseline(AbortReason::CommitFailure);
    return std::unexpected(std::move(committed.error()).with_context("DFlash semantic state commit failed"));
  }
  // The session state is committed: later failures report the tokens it consumed.
  auto after_commit = [&]() -> std::expected<void, EngineError> {
    // Records one adapter use per completed cycle.
    for (std::uint64_t i = 0; i < cycles; ++i) VANTRO_TRY(workflow::record_adapter_use(pipeline, "vantro.speculative-block"));
    state.last_trace = std::move(trace);
    if (turn.status() != workflow::TurnStatus::Open)
      return std::unexpected(workflow::turn_resolution_error(turn.id(), turn.status(), "commit runtime participant"));
    // Commits the turn with an empty store set; session state was already written by
    // commit_dflash_session_state.
    workflow::DurableStores none;
    VANTRO_TRY(turn.commit_durable_state(none));
    if (request.tool_protocol) request.tool_protocol->turn_baseline.reset();
    finish_semantic_commit(*control);
    result.finish_reason = finish;

    auto cancelled = workflow::generation_stop_requested(*control);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()).with_context("DFlash output checkpoint failed after semantic commit"));
    // Without a stream callback, a stop request after the commit is ignored and the result is
    // returned.
    if (!request.stream) return {};
    if (*cancelled)
      return std::unexpected(workflow_error(
          "DFlash output delivery was cancelled after semantic commit; committed state remains durable and output will "
          "not be replayed automatically"));
    // Without a tokenizer each piece stays an empty string, and every chunk still carries its
    // token id. Only the final chunk carries the finish reason.
    std::vector<std::string> pieces(generated.size());
    if (request.tokenizer) {
      VANTRO_TRY_ASSIGN(pieces, values::text_pieces(*request.tokenizer, generated));
    }
    for (std::size_t i = 0; i < generated.size(); ++i) {
      workflow::StreamChunk chunk;
      chunk.text = std::move(pieces[i]);
      chunk.token_id = generated[i];
      if (i + 1 == generated.size()) chunk.finish = finish;
      if (auto delivered = (*request.stream)(chunk); !delivered)
        return std::unexpected(std::move(delivered.error())
                                   .with_context(fmt::format("DFlash output callback failed after semantic commit at token {}; "
                                                             "committed state remains durable and this partial delivery "
                                                             "will not be replayed automatically",
                                                             i)));
    }
    return {};
  }();
  // Errors raised after the commit report how many generated tokens the committed state already
  // reflects.
  if (!after_commit) return std::unexpected(std::move(after_commit.error()).with_consumed_tokens(generated.size()));
  return result;
}

}  // namespace

// True only for a non-null contract whose proposal execution is the flat-block form.
bool has_dflash_execution_plan(const metadata::SpeculativeContract* contract) {
  return contract && std::holds_alternative<metadata::DflashFlatBlockProposal>(contract->proposal_execution);
}

// Collects the invocations from the step tree, the inputs declared with a runtime role and, when
// serving is declared, one access group per state-service group. Each group maps a component to
// entries of state, input alias, output alias and a read-only flag.
DFlashWorkflowView dflash_workflow_view(const metadata::WorkflowSpecWire& spec) {
  DFlashWorkflowView view;
  collect_invocations(spec.steps, view);
  for (const auto& [name, input] : spec.inputs)
    if (const auto* role = std::get_if<metadata::RuntimeRole>(&input.role)) view.declared_inputs.emplace(name, role->role);
  if (spec.serving) {
    std::vector<StateAccessGroup> groups;
    for (const auto& [group_name, group] : spec.serving->state_service.groups) {
      StateAccessGroup access;
      for (const auto& [component, states] : group.ports)
        for (const auto& [state, alias] : states)
          access[component].push_back(
              {state, alias.input, alias.output, alias.access == metadata::StatePortAccess::ReadOnly});
      groups.push_back(std::move(access));
    }
    view.state_access = std::move(groups);
  }
  return view;
}

std::expected<GenerateResult, EngineError> run_dflash_generation(const DFlashEngineView& engine,
                                                                 DFlashGenerationRequest request) {
  // base::guard turns a caught failure into an EngineError. request is taken by value so that
  // generate can move its context out.
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     [&]() -> std::expected<GenerateResult, EngineError> { return generate(engine, request); });
}

}  // namespace vantro::engine::speculative
