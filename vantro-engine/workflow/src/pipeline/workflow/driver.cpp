/*
 * Runs one generation request through the workflow pipeline and statically checks that a
 * workflow's generation loop has a shape this runtime executes. run_generation_workflow prepares a
 * pass and executes one turn. It then assembles the result from the turn's collected tokens, the
 * decode core's record when a core exists, and any tool-call outcome, and attaches the consumed
 * token count to failures after commit. When a staged tool protocol comes without a host, an
 * ObserverHost stands in: begin_turn snapshots the staged parser, observe_staged_output feeds it
 * tokens, validate_semantic_commit finishes it, and commit_staged or abort_staged keeps or
 * restores the snapshot.
 */
#include "pipeline/workflow/driver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "engine/errors/component_errors.hpp"
#include "pipeline/values/engine_failure.hpp"
#include "pipeline/workflow/turn.hpp"
#include "vantro/engine/decode/sampling.hpp"

namespace vantro::engine::workflow {

// Snapshots the staged parser state so abort_staged can roll back everything this turn observed.
std::expected<void, EngineError> ObserverHost::begin_turn(const TurnTransaction&) {
  staged_.turn_baseline = staged_.snapshot();
  return {};
}

std::expected<void, EngineError> ObserverHost::validate_semantic_commit() {
  auto outcome = staged_.finish("semantic commit");
  if (!outcome) {
    return std::unexpected(tool_protocol_error_with_context(
        std::move(outcome.error()), "validate staged generated tool protocol before semantic commit"));
  }
  // finish yields an optional outcome; only a present one replaces parsed_, so a turn with nothing
  // to report keeps the earlier parsed value.
  if (*outcome) parsed_ = ToolCallOutcome{std::move(**outcome)};
  return {};
}

// Committing only drops the baseline; the staged state observed during this turn is kept.
void ObserverHost::commit_staged(TurnOutcome) { staged_.turn_baseline.reset(); }

// Restores the state saved by begin_turn; when no baseline was taken, abort changes nothing.
void ObserverHost::abort_staged(TurnOutcome) {
  if (auto baseline = std::move(staged_.turn_baseline)) staged_.assign(*baseline);
}

std::expected<void, EngineError> ObserverHost::observe_staged_output(std::span<const TokenId> ids) {
  if (auto observed = staged_.observe_tokens(tokenizer_, ids); !observed) {
    return std::unexpected(tool_protocol_error_with_context(
        std::move(observed.error()), "observe staged generated output before output publication"));
  }
  return {};
}

// Both sequences are listed in full so the first diverging token can be read off the message.
EngineError token_stream_mismatch(std::span<const TokenId> emitted, std::string_view output,
                                  std::span<const TokenId> committed) {
  return workflow_error(fmt::format(
      "the workflow emitted [{}] into '{}' while the decode core committed [{}]; the declared token stream and the "
      "generated one must be the same stream",
      fmt::join(emitted, ", "), output, fmt::join(committed, ", ")));
}

// Only the first loop among the top-level steps is found and checked here.
std::expected<void, EngineError> validate_generation_loop(const metadata::WorkflowSpecWire& spec) {
  const metadata::LoopStep* loop = nullptr;
  for (const auto& step : spec.steps) {
    if ((loop = std::get_if<metadata::LoopStep>(&step))) break;
  }
  if (!loop) return std::unexpected(workflow_error("the workflow declares no loop; an autoregressive decoder's token stream is a loop by construction"));
  if (loop->termination != metadata::WorkflowLoopTermination::GenerationEos) {
    return std::unexpected(workflow_error(
        "this workflow's loop declares termination 'Predicate', but the runtime's token policy ends generation; a "
        "predicate-terminated loop states its stop condition in the graph and is executed by the interpreter's own "
        "predicate instead"));
  }
  auto bound = spec.inputs.find(loop->max_iterations);
  if (bound == spec.inputs.end()) {
    return std::unexpected(workflow_error(fmt::format(
        "this workflow's loop is bounded by '{}', which it does not declare as an input; the runtime bounds generation by "
        "the request's max_new_tokens and cannot honour a bound it cannot see",
        loop->max_iterations)));
  }
  // The bound must be a runtime input whose role is MaxIterations or MaxOutputTokens; a
  // non-runtime input or any other role is refused.
  const auto* role = std::get_if<metadata::RuntimeRole>(&bound->second.role);
  if (!role || (role->role != metadata::RuntimeInputRole::MaxIterations && role->role != metadata::RuntimeInputRole::MaxOutputTokens)) {
    return std::unexpected(workflow_error(fmt::format(
        "this workflow's loop is bounded by '{}', which declares no max_iterations role; the runtime would bound it by "
        "the request instead, silently ignoring the package's own bound",
        loop->max_iterations)));
  }
  // A stateless decoder has nothing a state service could serve, and the workflow pass refuses a
  // serving contract without a bound group, so its loop declares none: the token policy then writes
  // the cells its invocation binds, and the loop reads them through the data flow.
  const bool served_state =
      std::ranges::any_of(spec.state, [](const auto& cell) { return cell.second.service_group.has_value(); });
  // With no serving contract and no cell in a service group, this passes, and continue_when is
  // never compared to anything.
  if (!spec.serving && served_state) {
    return std::unexpected(workflow_error(
        "this workflow declares a generation loop but no serving contract, so nothing names the cell its liveness "
        "predicate reads"));
  }
  if (spec.serving && loop->continue_when != spec.serving->active) {
    return std::unexpected(workflow_error(fmt::format(
        "this workflow's loop continues while '{}', but its serving contract names '{}' as the active cell; the "
        "runtime's token policy writes the serving cell, so a different predicate would never be updated",
        loop->continue_when, spec.serving->active)));
  }
  // Each carried cell must be declared state; the first undeclared one is reported.
  for (const auto& carry : loop->carried) {
    if (!spec.state.contains(carry.cell)) {
      return std::unexpected(workflow_error(fmt::format("this workflow's loop carries '{}', which it does not declare as state", carry.cell)));
    }
  }
  if (loop->steps.empty()) {
    return std::unexpected(workflow_error(
        "the generation loop runs 0 autoregressive-decode steps; the decode core executes exactly one forward pass per "
        "iteration"));
  }
  // Counts each contract kind in the body. Steps are checked in order, so an undeclared output or
  // component is reported at the first offending step, before any count check.
  std::uint64_t decode = 0, policy = 0, batch = 0, block = 0;
  bool emits_tokens = false;
  for (const auto& step : loop->steps) {
    if (const auto* emit = std::get_if<metadata::EmitStep>(&step)) {
      if (!spec.outputs.contains(emit->output)) {
        return std::unexpected(workflow_error(fmt::format("the loop emits into '{}', which the workflow does not declare as an output", emit->output)));
      }
      // Several emits are allowed; it is enough that one of them targets the output named
      // 'tokens'.
      emits_tokens = emits_tokens || emit->output == "tokens";
    } else if (const auto* invoke = std::get_if<metadata::InvokeStep>(&step)) {
      auto component = spec.components.find(invoke->component);
      if (component == spec.components.end()) {
        return std::unexpected(workflow_error(fmt::format("the loop invokes undeclared component '{}'", invoke->component)));
      }
      if (!component->second.contract) {
        return std::unexpected(workflow_error(fmt::format(
            "component '{}' runs inside the generation loop but declares no contract, so this runtime cannot tell what "
            "step it is being asked to run",
            invoke->component)));
      }
      const auto& id = component->second.contract->id;
      if (id == kAutoregressiveDecode) {
        ++decode;
      } else if (id == kTokenPolicy) {
        ++policy;
      } else if (id == "vantro.continuous-batch") {
        ++batch;
      } else if (id == "vantro.speculative-block") {
        ++block;
      } else {
        return std::unexpected(workflow_error(fmt::format(
            "the generation loop invokes component '{}' with contract '{}', which no registered executor implements",
            invoke->component, id)));
      }
    } else {
      return std::unexpected(workflow_error("the generation loop body may only invoke components and emit; found a nested step"));
    }
  }
  // Exactly three bodies pass: one decode with one policy, a lone continuous-batch, or a lone
  // speculative-block, each with nothing else.
  const bool valid = (decode == 1 && policy == 1 && batch == 0 && block == 0) ||
                     (decode == 0 && policy == 0 && batch == 1 && block == 0) ||
                     (decode == 0 && policy == 0 && batch == 0 && block == 1);
  // Message choice, for example: decode 1 and policy 0 reports 0 token policies; decode 2 and
  // policy 1 skips the first test and reports 2 decode steps; decode 1, policy 1 and batch 1
  // reports 3 iteration steps.
  if (!valid) {
    if (decode == 1 && policy != 1 && batch == 0 && block == 0) {
      return std::unexpected(workflow_error(fmt::format(
          "the generation loop applies {} token policies, so nothing would select or stop exactly once per iteration", policy)));
    }
    if (batch == 0 && block == 0) {
      return std::unexpected(workflow_error(fmt::format(
          "the generation loop runs {} autoregressive-decode steps; the decode core executes exactly one forward pass "
          "per iteration",
          decode)));
    }
    return std::unexpected(workflow_error(fmt::format(
        "the generation loop declares {} iteration steps ({} decode, {} policy, {} continuous-batch, {} "
        "speculative-block); a body declares exactly one iteration algorithm, and the registered executors are "
        "[\"vantro.autoregressive-decode\", \"vantro.token-policy\", \"vantro.continuous-batch\", "
        "\"vantro.speculative-block\"]",
        decode + policy + batch + block, decode, policy, batch, block)));
  }
  if (!emits_tokens) {
    return std::unexpected(workflow_error(
        "the generation loop never emits 'tokens', so it would decode without producing the token stream the caller reads"));
  }
  return {};
}

std::expected<GenerateResult, EngineError> run_generation_workflow(
    WorkflowPipeline& pipeline, const GenerateOptions& options, const values::TokenTextDecoder* tokenizer,
    PassContext context, WorkflowHost* host, DecodeCoreHost* core, StagedToolProtocol* staged_tool_protocol,
    std::optional<StreamCallback> stream) {
  return base::guard(values::engine_failure, [&]() -> std::expected<GenerateResult, EngineError> {
    // Contracts come only from the caller's host, before any observer exists, so with no host the
    // pass is prepared with an empty list.
    std::vector<std::string> contracts;
    if (host) contracts = host->implemented_contracts();
    VANTRO_TRY_ASSIGN(auto pass, prepare_pass(pipeline, std::move(context), contracts));
    std::optional<ObserverHost> observer;
    if (host && staged_tool_protocol) {
      return std::unexpected(workflow_error("a decode core owns staged-output observation; a second observer host would duplicate parser authority"));
    }
    if (!host && staged_tool_protocol) {
      if (!tokenizer) return std::unexpected(workflow_error("tool-call output observation requires the package tokenizer for canonical decode"));
      // The observer lives in this lambda's scope, so host points at it only for the rest of this
      // call.
      observer.emplace(*tokenizer, *staged_tool_protocol);
      host = &*observer;
    }
    const GenerationTurn generation{options, tokenizer, core};
    VANTRO_TRY_ASSIGN(auto result, execute_workflow_turn(pipeline, std::move(pass), host, nullptr, &generation));
    std::optional<ToolCallOutcome> snapshot;
    // Taken right after the turn; below, it becomes the tool outcome when the core reports none.
    if (host) snapshot = host->committed_snapshot();
    // A turn that committed without a generated record fails here, before anything is delivered.
    if (!result.generated) return std::unexpected(workflow_error("a generation turn committed without collecting its tokens"));
    auto& generated = *result.generated;
    // token_output points into result, which outlives the delivered lambda; ids is moved out so
    // the mismatch message and the result use the same list.
    const std::string* token_output = &generated.output;
    std::vector<TokenId> ids = std::move(generated.ids);
    // The turn has committed: a failure from here on still consumed its tokens.
    const auto committed_count = static_cast<std::uint64_t>(ids.size());
    // Runs as one lambda so each early return can be caught in one place and given the committed
    // count.
    auto delivered = [&]() -> std::expected<GenerateResult, EngineError> {
      if (core) {
        const auto committed = core->generated_token_ids();
        // With a core, the ids the core committed must equal the emitted ids exactly, in order and
        // length.
        if (committed != ids) return std::unexpected(token_stream_mismatch(ids, *token_output, committed));
      }
      std::optional<ToolCallOutcome> tools;
      if (core) tools = core->committed_tool_calls();
      if (!tools) tools = std::move(snapshot);
      // Finish reason priority: the tool outcome, then the core's finish state, then the pass
      // statistics, where a last_finish_code of 1 maps to EosToken; anything else stays MaxTokens.
      FinishReason finish{FinishReason::Kind::MaxTokens};
      if (tools) {
        finish = tools->finish_reason();
      } else if (core && core->finish_state()) {
        finish = *core->finish_state();
      } else {
        VANTRO_TRY_ASSIGN(const auto stats, pipeline.state.pass_statistics.read());
        if (stats->last_finish_code == 1) finish = FinishReason{FinishReason::Kind::EosToken};
      }
      std::string text = std::move(generated.text);
      if (auto complete = decode::check_json_constraint_complete(options, text, finish.kind); !complete) {
        return std::unexpected(EngineError(std::move(complete.error())));
      }
      // Replays tokens to the stream only when no core streams them itself: one chunk per id, with
      // only the last chunk carrying the finish reason, so an empty id list sends nothing.
      if (stream && (!core || !core->streams_tokens())) {
        // Without a tokenizer each chunk's text stays empty and only its id carries the token.
        std::vector<std::string> pieces(ids.size());
        if (tokenizer) {
          VANTRO_TRY_ASSIGN(pieces, values::text_pieces(*tokenizer, ids));
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
          std::optional<FinishReason> last;
          if (i + 1 == ids.size()) last = finish;
          // A stream callback error stops the replay and fails the call, with the consumed count
          // still attached.
          VANTRO_TRY((*stream)(StreamChunk{last, std::move(pieces[i]), ids[i]}));
        }
      }
      GenerateResult out;
      out.finish_reason = finish;
      out.text = std::move(text);
      out.token_ids = std::move(ids);
      if (tools && tools->calls()) out.tool_calls = *tools->calls();
      if (core) out.prefix_cache_hit_len = core->prefix_cache_hit_len();
      return out;
    }();
    if (!delivered) return std::unexpected(std::move(delivered.error()).with_consumed_tokens(committed_count));
    return delivered;
  });
}

}  // namespace vantro::engine::workflow
