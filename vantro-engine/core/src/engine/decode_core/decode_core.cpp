/*
 * DecodeCore is the host the workflow pipeline calls for two contracts, autoregressive decode and
 * token policy, and the two must alternate. run_decode stores one forward pass's logits.
 * run_token_policy uses them to commit a token, decides whether generation is finished (including
 * at the context limit), may stream the new text, and publishes small output-port tensors. Turn
 * hooks keep the staged tool-call protocol in step with the turn: begin_turn takes a snapshot,
 * commit_staged drops it, and abort_staged restores it. generate_with_decode_core returns at once
 * when the context is already full. Otherwise it builds a pass context, decides whether the core
 * or the pass streams, and runs the workflow with a local DecodeCore.
 */
#include "engine/decode_core/decode_core.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/values/engine_failure.hpp"

#include <fmt/format.h>

#include "pipeline/values/messages.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/engine/decode/sampling.hpp"

namespace vantro::engine::core {
namespace {

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

template <class T>
std::expected<ort::OrtTensor, EngineError> port_tensor(std::vector<T> values, std::vector<std::int64_t> shape) {
  // 64-bit values become an i64 tensor. Any other T is handed over as raw bytes tagged Bool, which
  // is how the done and active flags are built from uint8_t.
  if constexpr (std::is_same_v<T, std::int64_t>) {
    VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_vec_i64(std::move(values), std::move(shape)));
    return tensor;
  } else {
    VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(values), std::move(shape),
                                                                  ort::TensorElementType::Bool));
    return tensor;
  }
}

}  // namespace

DecodeCore::DecodeCore(std::optional<std::uint64_t> context_limit, DecodeContext& decode, SamplingState& sampling,
                       const GenerateOptions& options, const ProcessorList& processors,
                       const values::TokenTextDecoder& tokenizer, std::optional<workflow::StreamCallback> stream,
                       workflow::StagedToolProtocol* tool_protocol)
    : context_limit_(context_limit),
      decode_(decode),
      sampling_(sampling),
      options_(options),
      processors_(processors),
      tokenizer_(tokenizer),
      stream_(std::move(stream)),
      tool_protocol_(tool_protocol) {
  // Sampling keeps decoded pieces only when there is a stream to send them to.
  sampling_.streams_pieces = stream_.has_value();
}

std::vector<std::string> DecodeCore::implemented_contracts() const {
  return {std::string(kAutoregressiveDecode), std::string(kTokenPolicy)};
}

std::expected<bool, EngineError> DecodeCore::invoke_hosted(HostedInvocation& invocation) {
  return base::guard(values::engine_failure, [&]() -> std::expected<bool, EngineError> {
    // A contract this core does not implement returns false, meaning not handled, and is not
    // counted.
    std::expected<bool, EngineError> handled = false;
    if (invocation.contract == kAutoregressiveDecode) {
      handled = run_decode();
    } else if (invocation.contract == kTokenPolicy) {
      handled = run_token_policy(invocation);
    } else {
      return handled;
    }
    // A contract is counted only when it was handled. Errors and false results leave the count
    // unchanged.
    if (handled && *handled) {
      auto it = invocation_counts_.find(invocation.contract);
      if (it == invocation_counts_.end()) it = invocation_counts_.emplace(std::string(invocation.contract), 0).first;
      ++it->second;
    }
    return handled;
  });
}

std::expected<bool, EngineError> DecodeCore::run_decode() {
  // pending_forward_ holds at most one forward pass; a second decode before the policy consumes
  // the first is an error.
  if (pending_forward_) {
    return std::unexpected(msg(
        "the generation loop ran two decoder forward passes without applying its token policy between them; the "
        "second pass's scores would replace the first's unread"));
  }
  VANTRO_TRY_ASSIGN(auto forward, next_logits(decode_, options_, processors_));
  pending_forward_ = std::move(forward);
  return true;
}

std::expected<bool, EngineError> DecodeCore::run_token_policy(HostedInvocation& invocation) {
  if (!pending_forward_) {
    return std::unexpected(msg("the generation loop applied its token policy before any decoder forward pass produced logits"));
  }
  ForwardOutput forward = std::move(*pending_forward_);
  // The slot is cleared before the policy runs, so if the policy fails, the logits are dropped and
  // the next step must decode again.
  pending_forward_.reset();
  VANTRO_TRY_ASSIGN(const auto committed, apply_token_policy(decode_, sampling_, options_, processors_, tokenizer_,
                                                             std::move(forward), nullptr));
  auto finish = committed.finish;
  const auto history_len = static_cast<std::uint64_t>(decode_.state.tokens.size());
  // At the context limit, a step with no finish of its own ends with Length. With a limit of 4096,
  // a history of 4096 tokens finishes.
  if (!finish && context_limit_ && history_len >= *context_limit_) finish = FinishReason{FinishReason::Kind::Length};
  finish_ = finish;

  if (stream_) {
    std::string text = std::move(sampling_.last_piece);
    // Only when the finish comes from the limit and not from the policy are the held-back pieces
    // flushed, so the last chunk carries text the detokenizer was still holding.
    if (finish_ && !committed.finish) {
      VANTRO_TRY_ASSIGN(const auto held, sampling_.pieces.flush(tokenizer_, values::DetokenizeFailureText::Stream));
      sampling_.text += held;
      text += held;
    }
    VANTRO_TRY((*stream_)(workflow::StreamChunk{finish_, std::move(text), committed.token}));
  }

  const auto length = static_cast<std::int64_t>(history_len);
  // Without declared outputs, the step ends here.
  if (!invocation.outputs) return true;
  auto make_port = [&](std::string_view name) -> std::expected<ort::OrtTensor, EngineError> {
    // done and active are opposite one-byte flags. lengths and cache_lengths both give the history
    // length. accepted_len is always 1 because each step commits one token.
    if (name == "done") return port_tensor<std::uint8_t>({static_cast<std::uint8_t>(finish_ ? 1 : 0)}, {1});
    if (name == "active") return port_tensor<std::uint8_t>({static_cast<std::uint8_t>(finish_ ? 0 : 1)}, {1});
    if (name == "token") return port_tensor<std::int64_t>({static_cast<std::int64_t>(committed.token)}, {1, 1});
    if (name == "lengths" || name == "cache_lengths") return port_tensor<std::int64_t>({length}, {1});
    if (name == "accepted_len") return port_tensor<std::int64_t>({1}, {1});
    return std::unexpected(msg(fmt::format(
        "the token policy declares output port '{}', which this runtime's policy executor does not produce", name)));
  };
  for (const auto& [name, value_name] : *invocation.outputs) {
    VANTRO_TRY_ASSIGN(auto value, make_port(name));
    // Without an env, each port value is still built, so an unknown port name still fails, but
    // nothing is stored.
    if (invocation.env) invocation.env->insert(value_name, std::move(value));
  }
  return true;
}

std::expected<void, EngineError> DecodeCore::begin_turn(const workflow::TurnTransaction&) {
  // The protocol state at turn start is saved so abort_staged can bring it back.
  if (tool_protocol_) tool_protocol_->turn_baseline = tool_protocol_->snapshot();
  return {};
}

void DecodeCore::commit_staged(TurnOutcome) {
  if (tool_protocol_) tool_protocol_->turn_baseline.reset();
}

void DecodeCore::abort_staged(TurnOutcome) {
  // Restores the protocol only if begin_turn took a snapshot; without one, an abort leaves the
  // protocol as it is.
  if (tool_protocol_ && tool_protocol_->turn_baseline) {
    auto baseline = std::move(tool_protocol_->turn_baseline);
    tool_protocol_->assign(*baseline);
  }
}

std::expected<void, EngineError> DecodeCore::observe_staged_output(std::span<const TokenId> ids) {
  if (!tool_protocol_) return {};
  if (auto observed = tool_protocol_->observe_tokens(tokenizer_, ids); !observed) {
    return std::unexpected(workflow::tool_protocol_error_with_context(std::move(observed.error()),
                                                            "observe staged generated output before output publication"));
  }
  return {};
}

std::expected<void, EngineError> DecodeCore::validate_semantic_commit() {
  if (!tool_protocol_) return {};
  auto outcome = tool_protocol_->finish("semantic commit");
  if (!outcome) {
    return std::unexpected(workflow::tool_protocol_error_with_context(std::move(outcome.error()),
                                                            "validate staged generated tool protocol before semantic commit"));
  }
  // finish returns an optional set of tool calls. When one is present, it is recorded and the
  // finish reason becomes ToolCalls, overriding the finish the token policy set.
  if (*outcome) {
    committed_tool_calls_ = ToolCallOutcome{std::move(**outcome)};
    finish_ = FinishReason{FinishReason::Kind::ToolCalls};
  }
  return {};
}

std::expected<GenerateResult, EngineError> generate_with_decode_core(
    workflow::WorkflowPipeline& pipeline, DecodeContext& decoder, SamplingState& generation,
    std::span<const TokenId> prompt_ids, const DecoderRequest& request,
    workflow::StagedToolProtocol* staged_tool_protocol, std::optional<workflow::StreamCallback> stream) {
  return base::guard(values::engine_failure, [&]() -> std::expected<GenerateResult, EngineError> {
    const auto length = static_cast<std::uint64_t>(decoder.state.tokens.size());
    // When the history already fills the context, no forward pass runs. The result is built from
    // text generated earlier, after checking that any JSON constraint is complete at a Length
    // finish.
    if (request.context_limit && length >= *request.context_limit) {
      if (auto complete =
              decode::check_json_constraint_complete(request.options, generation.text, FinishReason::Kind::Length);
          !complete) {
        return std::unexpected(workflow::workflow_error(std::move(complete.error().message)));
      }
      GenerateResult out;
      out.finish_reason = FinishReason{FinishReason::Kind::Length};
      if (staged_tool_protocol) {
        auto parsed = staged_tool_protocol->finish("context-limit boundary");
        if (!parsed) {
          return std::unexpected(workflow::tool_protocol_error_with_context(std::move(parsed.error()),
                                                                  "validate generated tool protocol before returning"));
        }
        // Only a non-empty set of tool calls changes the finish reason to ToolCalls.
        if (*parsed && !(*parsed)->empty()) {
          out.tool_calls = std::move(**parsed);
          out.finish_reason = FinishReason{FinishReason::Kind::ToolCalls};
        }
      }
      VANTRO_TRY_ASSIGN_CONTEXT(out.text, request.tokenizer.decode_token_ids(generation.generated_ids), EngineError);
      out.token_ids = generation.generated_ids;
      out.prefix_cache_hit_len = generation.prefix_cache_hit_len;
      return out;
    }
    const std::optional<std::uint64_t> context_left =
        request.context_limit ? std::optional(*request.context_limit - length) : std::nullopt;
    generation.generated_ids.reserve(workflow::generated_ids_reservation(request.options.max_new_tokens, context_left));
    GenerateOptions options = request.options;
    workflow::WorkflowRequest workflow_request{
        workflow::PromptTokenIds{std::vector<TokenId>(prompt_ids.begin(), prompt_ids.end())}, options, std::nullopt};
    auto context = workflow::new_pass_context(std::move(workflow_request));
    // In commit_only mode nothing reaches the caller before the turn commits, so the driver
    // streams after the pass; the core streams itself only in provisional mode without a staged
    // tool-call decoder.
    const bool core_streams = !staged_tool_protocol &&
                              pipeline.spec.publication_mode == metadata::WorkflowPublicationMode::ProvisionalRevisions;
    std::optional<workflow::StreamCallback> core_stream;
    std::optional<workflow::StreamCallback> pass_stream;
    // Exactly one of the core or the pass gets the callback, so each chunk is streamed once.
    if (core_streams) {
      core_stream = std::move(stream);
    } else {
      pass_stream = std::move(stream);
    }
    DecodeCore host(request.context_limit, decoder, generation, options, request.processors, request.tokenizer,
                    std::move(core_stream), staged_tool_protocol);
    // host is passed for two of the workflow's parameters and is a local, so it lives until the
    // workflow returns.
    return workflow::run_generation_workflow(pipeline, options, &request.tokenizer, std::move(context), &host, &host,
                                             nullptr, std::move(pass_stream));
  });
}

}  // namespace vantro::engine::core
