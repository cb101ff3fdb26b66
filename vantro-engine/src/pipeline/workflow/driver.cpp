/*
 * Runs one generation workflow pass and turns its outputs into a GenerateResult.
 * generate_with_decode_core either returns early at the context limit or builds a DecodeCore that
 * serves as both host and core, and decides whether streaming happens inside the core or after the
 * pass. run_generation_workflow prepares the pass and installs an ObserverHost when a staged tool
 * protocol arrives without a host. It then runs the turn, finds the tokens output and checks it
 * against the core's committed tokens, picks a finish reason, and streams afterwards when the core
 * did not. ObserverHost snapshots the staged protocol at turn start and restores it on abort.
 */
#include "pipeline/workflow/driver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/decode_core/engine_failure.hpp"
#include "pipeline/workflow/turn.hpp"

namespace vantro::engine::workflow {
namespace {

std::expected<std::string, EngineError> decode_text(const core::TokenTextDecoder* tokenizer, std::span<const TokenId> ids) {
  // Without a tokenizer the text is empty rather than an error.
  if (!tokenizer) return std::string();
  auto text = tokenizer->decode_token_ids(ids);
  if (!text) return std::unexpected(EngineError(std::move(text.error())));
  return std::move(*text);
}

}  // namespace

std::expected<void, EngineError> ObserverHost::begin_turn(const TurnTransaction&) {
  // A fresh baseline is taken on each turn; commit_staged drops it and abort_staged restores it.
  staged_.turn_baseline = staged_.snapshot();
  return {};
}

std::expected<void, EngineError> ObserverHost::validate_semantic_commit() {
  auto outcome = staged_.finish("semantic commit");
  if (!outcome) {
    return std::unexpected(core::tool_protocol_error_with_context(
        std::move(outcome.error()), "validate staged generated tool protocol before semantic commit"));
  }
  // parsed_ is replaced only when finishing produced an outcome.
  if (*outcome) parsed_ = ToolCallOutcome{std::move(**outcome)};
  return {};
}

void ObserverHost::commit_staged(TurnOutcome) { staged_.turn_baseline.reset(); }

void ObserverHost::abort_staged(TurnOutcome) {
  // Rolls staged state back to the snapshot begin_turn took; with no snapshot, the state is left
  // as is.
  if (auto baseline = std::move(staged_.turn_baseline)) staged_.assign(*baseline);
}

std::expected<void, EngineError> ObserverHost::observe_staged_output(std::span<const TokenId> ids) {
  if (auto observed = staged_.observe_tokens(tokenizer_, ids); !observed) {
    return std::unexpected(core::tool_protocol_error_with_context(std::move(observed.error()),
                                                                  "observe staged generated output before output publication"));
  }
  return {};
}

std::expected<GenerateResult, EngineError> run_generation_workflow(
    WorkflowPipeline& pipeline, const GenerateOptions& options, const core::TokenTextDecoder* tokenizer,
    PassContext context, WorkflowHost* host, core::DecodeCore* core, core::StagedToolProtocol* staged_tool_protocol,
    std::optional<core::StreamCallback> stream) {
  return base::guard(core::engine_failure, [&]() -> std::expected<GenerateResult, EngineError> {
    std::vector<std::string> contracts;
    // The host's contracts let prepare_pass leave unbound the inputs that only hosted invocations
    // read.
    if (host) contracts = host->implemented_contracts();
    VANTRO_TRY_ASSIGN(auto pass, prepare_pass(pipeline, std::move(context), contracts));
    std::optional<ObserverHost> observer;
    // A host together with a staged protocol is refused; generate_with_decode_core passes nullptr
    // here because its DecodeCore already holds the protocol.
    if (host && staged_tool_protocol) {
      return std::unexpected(workflow_error("a decode core owns staged-output observation; a second observer host would duplicate parser authority"));
    }
    if (!host && staged_tool_protocol) {
      if (!tokenizer) return std::unexpected(workflow_error("tool-call output observation requires the package tokenizer for canonical decode"));
      observer.emplace(*tokenizer, *staged_tool_protocol);
      // observer lives in this lambda's scope, so host stays valid for the whole turn.
      host = &*observer;
    }
    VANTRO_TRY_ASSIGN(auto result, execute_workflow_turn(pipeline, std::move(pass), host));
    std::optional<ToolCallOutcome> snapshot;
    if (host) snapshot = host->committed_snapshot();
    auto outputs = collect_workflow_outputs(pipeline, result.env);
    const std::string* token_output = nullptr;
    // The first Tokens output in the spec's iteration order is used.
    for (const auto& [name, output] : pipeline.spec.outputs) {
      if (output.role == metadata::WorkflowOutputRole::Tokens) {
        token_output = &name;
        break;
      }
    }
    if (!token_output) return std::unexpected(workflow_error("generation requires one package output with role: tokens"));
    std::vector<const WorkflowValue*> rows;
    for (const auto& [name, value] : outputs) {
      // Rows are outputs named "<token output>.row.<...>"; for example, "tokens.row.0" and
      // "tokens.row.1" together are refused below.
      if (name.starts_with(*token_output + ".row.")) rows.push_back(&value);
    }
    if (rows.size() > 1) {
      return std::unexpected(workflow_error(fmt::format(
          "generation cannot flatten multi-row ragged output '{}'; consume semantic row streams with the tensor workflow "
          "API instead",
          *token_output)));
    }
    std::vector<TokenId> ids;
    // The tokens come from the plain output first, then from a single row, and otherwise the pass
    // counts as empty only if the core committed nothing.
    if (auto it = outputs.find(*token_output); it != outputs.end()) {
      VANTRO_TRY_ASSIGN(ids, emitted_token_ids(it->second));
    } else if (rows.size() == 1) {
      VANTRO_TRY_ASSIGN(ids, emitted_token_ids(*rows[0]));
    } else if (core && core->generated_token_ids().empty()) {
      // A generation that committed no token emits nothing.
    } else {
      return std::unexpected(workflow_error(fmt::format("the workflow did not emit tokens output '{}'", *token_output)));
    }
    if (core) {
      const auto committed = core->generated_token_ids();
      // For example, an emitted [5, 7] against a committed [5] is refused.
      if (committed != ids) {
        return std::unexpected(workflow_error(fmt::format(
            "the workflow emitted [{}] into '{}' while the decode core committed [{}]; the declared token stream and the "
            "generated one must be the same stream",
            fmt::join(ids, ", "), *token_output, fmt::join(committed, ", "))));
      }
    }
    std::optional<ToolCallOutcome> tools;
    if (core) tools = core->committed_tool_calls();
    // The core's committed tool calls take precedence; the observer's snapshot is the fallback.
    if (!tools) tools = std::move(snapshot);
    // The finish reason comes from the tool outcome first, then the core's finish state, then a
    // last finish code of 1 meaning EOS, and is otherwise MaxTokens.
    FinishReason finish{FinishReason::Kind::MaxTokens};
    if (tools) {
      finish = tools->finish_reason();
    } else if (core && core->finish_state()) {
      finish = *core->finish_state();
    } else if (pipeline.pass_statistics.last_finish_code == 1) {
      finish = FinishReason{FinishReason::Kind::EosToken};
    }
    VANTRO_TRY_ASSIGN(auto text, decode_text(tokenizer, ids));
    (void)options;
    // Post-pass streaming decodes each token on its own and attaches the finish reason only to the
    // last chunk; no ids means no chunks.
    if (stream && (!core || !core->streams_tokens())) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        VANTRO_TRY_ASSIGN(auto piece, decode_text(tokenizer, std::span<const TokenId>(&ids[i], 1)));
        std::optional<FinishReason> last;
        if (i + 1 == ids.size()) last = finish;
        VANTRO_TRY((*stream)(core::StreamChunk{last, std::move(piece), ids[i]}));
      }
    }
    GenerateResult out;
    out.finish_reason = finish;
    out.text = std::move(text);
    out.token_ids = std::move(ids);
    if (tools && tools->calls()) out.tool_calls = *tools->calls();
    if (core) out.prefix_cache_hit_len = core->prefix_cache_hit_len();
    return out;
  });
}

std::expected<GenerateResult, EngineError> generate_with_decode_core(
    WorkflowPipeline& pipeline, core::DecodeContext& decoder, core::SamplingState& generation,
    std::span<const TokenId> prompt_ids, const DecoderRequest& request, core::StagedToolProtocol* staged_tool_protocol,
    std::optional<core::StreamCallback> stream) {
  return base::guard(core::engine_failure, [&]() -> std::expected<GenerateResult, EngineError> {
    const auto length = static_cast<std::uint64_t>(decoder.state.tokens.size());
    // A context already at or past its limit runs no pass; for example, a limit of 4096 with 4096
    // tokens finishes with Length at once.
    if (request.context_limit && length >= *request.context_limit) {
      GenerateResult out;
      out.finish_reason = FinishReason{FinishReason::Kind::Length};
      if (staged_tool_protocol) {
        auto parsed = staged_tool_protocol->finish("context-limit boundary");
        if (!parsed) {
          return std::unexpected(core::tool_protocol_error_with_context(std::move(parsed.error()),
                                                                        "validate generated tool protocol before returning"));
        }
        // Tool calls replace the Length finish only when at least one was parsed.
        if (*parsed && !(*parsed)->empty()) {
          out.tool_calls = std::move(**parsed);
          out.finish_reason = FinishReason{FinishReason::Kind::ToolCalls};
        }
      }
      VANTRO_TRY_ASSIGN(out.text, decode_text(&request.tokenizer, generation.generated_ids));
      out.token_ids = generation.generated_ids;
      out.prefix_cache_hit_len = generation.prefix_cache_hit_len;
      return out;
    }
    // Reserves only when the target is above the current count.
    if (request.options.max_new_tokens > generation.generated_ids.size()) {
      generation.generated_ids.reserve(request.options.max_new_tokens);
    }
    GenerateOptions options = request.options;
    WorkflowRequest workflow_request{PromptTokenIds{std::vector<TokenId>(prompt_ids.begin(), prompt_ids.end())}, options,
                                     std::nullopt};
    auto context = new_pass_context(std::move(workflow_request));
    // In commit_only mode nothing reaches the caller before the turn commits, so the driver
    // streams after the pass; the core streams itself only in provisional mode without a staged
    // tool-call decoder.
    const bool core_streams = !staged_tool_protocol &&
                              pipeline.spec.publication_mode == metadata::WorkflowPublicationMode::ProvisionalRevisions;
    std::optional<core::StreamCallback> core_stream;
    std::optional<core::StreamCallback> pass_stream;
    if (core_streams) {
      core_stream = std::move(stream);
    } else {
      pass_stream = std::move(stream);
    }
    core::DecodeCore host(request.context_limit, decoder, generation, options, request.processors, request.tokenizer,
                          std::move(core_stream), staged_tool_protocol);
    // The DecodeCore serves as both host and core, and staged is nullptr so the host-plus-staged
    // refusal is not triggered.
    return run_generation_workflow(pipeline, options, &request.tokenizer, std::move(context), &host, &host, nullptr,
                                   std::move(pass_stream));
  });
}

}  // namespace vantro::engine::workflow
