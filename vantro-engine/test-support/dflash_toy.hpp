// The DFlash toy of tests/fixtures/dflash_models.py: its speculative contract and workflow, the
// pipeline loaded with the target and a proposer, and the target alone for plain greedy decoding.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "contracts.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/speculative/dflash_block.hpp"
#include "pipeline/speculative/dflash_generation.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::speculative::dflash_test {

namespace md = metadata;
using test_contracts::contract;
using workflow::PromptTokenIds;
using workflow::WorkflowRequest;

// Row length of the target's logits; next_logits keeps the last 16 floats of its output.
inline constexpr std::uint64_t kVocab = 16;

template <class T, class E>
T ok(std::expected<T, E> r) {
  // The error is converted into an EngineError before its text is thrown, so any error type that
  // EngineError can be constructed from is accepted.
  if (!r) throw std::runtime_error(EngineError(std::move(r.error())).to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Wraps the ids as a single-row tensor of shape [1, n].
inline ort::OrtTensor i64(std::vector<std::int64_t> v) {
  const auto n = static_cast<std::int64_t>(v.size());
  return ok(ort::OrtTensor::from_vec_i64(std::move(v), {1, n}));
}

// Proposes at most four candidates from the drafter for the target to verify. The drafter is
// conditioned on the target's hidden output through its target_hidden input, and it shares the
// target's embedding and lm_head. After acceptance, past_tokens is committed from the target's
// present_tokens. Block position 0 is the anchor, candidates start at position 1, and the mask
// token id is 15, the last id of the 16-token vocabulary.
inline md::SpeculativeContract dflash_contract() {
  md::SpeculativeContract c;
  c.proposer = "drafter";
  c.target = "target";
  c.max_proposal_width = 4;
  c.rollback_state = {"past_tokens"};
  md::DflashFlatBlockProposal flat;
  flat.version = "1";
  flat.conditioning->sources = {{"target", "hidden"}};
  flat.conditioning->proposer_input = "target_hidden";
  flat.block->noise_embeddings_input = "noise";
  flat.block->masked_positions_input = "masked";
  flat.block->position_ids_input = "position_ids";
  flat.block->attention_mask_input = "attention_mask";
  flat.block->anchor_position = 0;
  flat.block->first_candidate_position = 1;
  flat.block->mask_token_id = 15;
  flat.outputs->candidate_tokens = "candidate_tokens";
  flat.outputs->proposal_probabilities = "proposal_probs";
  flat.outputs->verifier_logits = {"target", "logits"};
  flat.shared_weights->input_embedding = {"target", "embed", std::nullopt};
  flat.shared_weights->output_projection = {"target", "lm_head", "lm_head", md::DFlashProjectionLayout::HiddenVocabulary};
  flat.accepted_prefix_state["past_tokens"] = md::SequenceCommit{{"target", "present_tokens"}};
  c.proposal_execution = std::move(flat);
  return c;
}

// Runs the target on the prompt and past first, then the drafter, whose step binds no inputs. The
// proposer name picks the file, so "x" loads dflash/proposer_x.onnx. past_tokens is session-scoped
// state in service group attn along axis 1; for the target it reads past_tokens and writes
// present_tokens.
inline md::WorkflowSpecWire dflash_workflow(const std::string& proposer) {
  md::WorkflowSpecWire spec;
  md::WorkflowComponent target;
  target.implementation = md::OnnxImplementation{"dflash/target.onnx"};
  target.ports.inputs["input_ids"] = contract("int64", {std::uint64_t{1}, std::string("s")});
  target.ports.inputs["past_tokens"] = contract("int64", {std::uint64_t{1}, std::string("p")});
  spec.components["target"] = target;
  md::WorkflowComponent drafter;
  drafter.implementation = md::OnnxImplementation{fmt::format("dflash/proposer_{}.onnx", proposer)};
  drafter.ports.inputs["noise"] = contract("float32", {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{20}});
  drafter.ports.inputs["attention_mask"] = contract("bool", {std::uint64_t{1}, std::string("l")});
  spec.components["drafter"] = drafter;
  md::WorkflowInput prompt;
  prompt.contract = contract("int64", {std::uint64_t{1}, std::string("s")});
  prompt.role = md::RuntimeRole{"1", md::RuntimeInputRole::PromptTokens};
  prompt.source = md::RequestSource{};
  spec.inputs["prompt"] = prompt;
  md::WorkflowInput past;
  past.contract = contract("int64", {std::uint64_t{1}, std::string("p")});
  past.role = md::OpaqueRole{};
  past.source = md::ApplicationSource{"past"};
  spec.inputs["past"] = past;
  md::WorkflowStateCell cell;
  cell.contract = contract("int64", {std::uint64_t{1}, std::string("p")});
  cell.scope = md::WorkflowStateScope::Session;
  cell.service_group = "attn";
  spec.state["past_tokens"] = cell;
  spec.serving.emplace();
  auto& group = spec.serving->state_service.groups["attn"];
  group.sequence_axis = 1;
  group.ports["target"]["past_tokens"] = md::StatePortAlias{"past_tokens", std::string("present_tokens"), md::StatePortAccess::ReadWrite, std::nullopt, std::nullopt};
  spec.steps.push_back(md::InvokeStep{"target",
                                      {{"input_ids", "prompt"}, {"past_tokens", "past"}},
                                      {{"logits", "t.logits"}, {"hidden", "t.hidden"}, {"present_tokens", "t.present"}}});
  spec.steps.push_back(
      md::InvokeStep{"drafter", {}, {{"candidate_tokens", "d.candidates"}, {"proposal_probs", "d.probs"}}});
  return spec;
}

// Session options derived from a default-constructed runtime configuration.
inline ort::SessionConfig session_config() { return ort::default_session_config(runtime_config::RuntimeConfig{}); }

struct Fixture {
  md::SpeculativeContract contract = dflash_contract();
  std::unique_ptr<workflow::WorkflowPipeline> pipeline;
  turns::WorkflowExecutionAdmission admission{turns::WorkflowExecutionAdmission::None{}};
  DFlashPipelineState state;
  std::uint64_t turns = 0;

  // Throws on the first failure, either while setting up the pipeline from the workflow or while
  // loading the ONNX sessions from the fixtures folder.
  explicit Fixture(const std::string& proposer) {
    pipeline = ok(workflow::setup_workflow_pipeline(dflash_workflow(proposer)));
    ok(workflow::load_component_sessions(*pipeline, VANTRO_FIXTURES_DIR, session_config()));
  }
  // The view holds raw pointers into this fixture, so the fixture must outlive it. The turn
  // counter and the pipeline state carry over from one generate call to the next.
  DFlashEngineView view() {
    return {pipeline.get(), &admission, &contract, VANTRO_FIXTURES_DIR, &turns, &state};
  }
  std::expected<GenerateResult, EngineError> generate(const std::vector<TokenId>& prompt, const GenerateOptions& options,
                                                      std::optional<std::string> session = std::nullopt,
                                                      std::optional<workflow::StreamCallback> stream = std::nullopt,
                                                      std::shared_ptr<workflow::GenerationControl> control = nullptr,
                                                      decode::EntropySource entropy = decode::os_entropy) {
    // Every pass supplies past as the one-element tensor {0}, which is the same past PlainTarget
    // feeds.
    auto context = workflow::new_pass_context(WorkflowRequest{PromptTokenIds{prompt}, options, std::nullopt});
    context.supplied.emplace("past", i64({0}));
    context.session = std::move(session);
    DFlashGenerationRequest request;
    request.context = std::move(context);
    request.stream = std::move(stream);
    request.control = std::move(control);
    request.entropy = entropy;
    return run_dflash_generation(view(), std::move(request));
  }
};

// The target alone: the last row of its logits after `tokens` (state [0]).
class PlainTarget {
 public:
  // Throws if the environment or the target session cannot be created.
  PlainTarget() {
    auto env = ok(ort::OrtEnvironment::acquire("dflash-tests"));
    session_.emplace(ok(ort::Session::create(
        env, (std::filesystem::path(VANTRO_FIXTURES_DIR) / "dflash" / "target.onnx").string(), session_config())));
  }
  // Recomputes from scratch on every call, feeding the whole token list with past {0}. It takes
  // the first output and keeps its last kVocab floats, the row for the final token.
  std::vector<float> next_logits(const std::vector<TokenId>& tokens) const {
    const auto past = i64({0});
    const auto ids = i64(std::vector<std::int64_t>(tokens.begin(), tokens.end()));
    const std::vector<std::pair<std::string, const ort::OrtTensor*>> feeds = {{"past_tokens", &past}, {"input_ids", &ids}};
    const auto logits = ok(ok(session_->run(feeds))[0].to_vec_f32());
    return {logits.end() - kVocab, logits.end()};
  }
  std::vector<TokenId> greedy(std::vector<TokenId> tokens, std::size_t count) const {
    std::vector<TokenId> out;
    for (std::size_t i = 0; i < count; ++i) {
      // Each new token is appended and the full list is run again, so producing count tokens takes
      // count full runs.
      out.push_back(static_cast<TokenId>(dflash_argmax(next_logits(tokens))));
      tokens.push_back(out.back());
    }
    return out;
  }

 private:
  std::optional<ort::Session> session_;
};

// Greedy decoding capped at max_new_tokens new tokens.
inline GenerateOptions greedy_options(std::uint64_t max_new_tokens) {
  GenerateOptions o;
  o.max_new_tokens = max_new_tokens;
  o.greedy = true;
  return o;
}

// Three prompts of lengths 3, 1 and 5; every id in them is below the mask token 15.
inline const std::vector<std::vector<TokenId>> kPrompts = {{3, 7, 2}, {11}, {5, 5, 9, 1, 14}};

}  // namespace vantro::engine::speculative::dflash_test
