// The candidate-tree toy package over the ONNX proposer/target toys (tests/fixtures/
// candidate_tree_models.py): its workflow and speculative contract, and the toy loaded into a
// workflow pipeline with both sessions and its execution admission.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts.hpp"
#include "core_fakes.hpp"
#include "pipeline/speculative/tree_generation.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::speculative::test {

namespace md = metadata;
using core::test::ok;
using ort::OrtTensor;
using turns::WorkflowExecutionAdmission;

// Builds an optional opaque literal input whose default is false for dtype "bool" and int64 0 for
// any other dtype. The toy binds these to verify ports that no invoke step produces.
inline md::WorkflowInput placeholder(std::string dtype, std::vector<md::TensorDimension> shape) {
  // Tested here because dtype is moved into the contract on the next lines.
  const bool boolean = dtype == "bool";
  md::WorkflowInput in;
  in.contract = test_contracts::contract(std::move(dtype), std::move(shape));
  in.contract.optional = true;
  in.role = md::OpaqueRole{};
  in.source = md::LiteralSource{};
  in.required = false;
  in.default_value = boolean ? md::LiteralValue{md::ScalarValue{false}} : md::LiteralValue{md::ScalarValue{std::int64_t{0}}};
  return in;
}

// The toy package: proposer "draft" and target "verify" at the workflow root, then the one emit
// of the accepted path into "tokens".
struct ToyPackage {
  md::SpeculativeContract contract;
  md::WorkflowSpecWire workflow;
  explicit ToyPackage(bool mask_topology) {
    // The same name serves as the topology inside the proposal and as the draft output port, which
    // is mapped to the value "topology" below.
    const std::string topology = mask_topology ? "mask" : "parents";
    contract.version = "1";
    contract.proposer = "draft";
    contract.target = "verify";
    if (mask_topology) {
      contract.proposal_execution = md::CandidateTreeProposal{"candidate_tokens", md::AncestorMaskTopology{topology}};
    } else {
      contract.proposal_execution = md::CandidateTreeProposal{"candidate_tokens", md::ParentIndicesTopology{topology}};
    }
    // Every binding here pairs a port with the identically named port.
    contract.port_bindings = {{"context_tokens", "context_tokens"}};
    contract.target_port_bindings = {{"context_tokens", "context_tokens"},
                                     {"candidate_tokens", "candidate_tokens"},
                                     {"ancestor_mask", "ancestor_mask"},
                                     {"position_ids", "position_ids"},
                                     {"accepted_tokens", "accepted_tokens"}};
    contract.verification.target_output = {"verify", "logits"};
    // The emit step below reads "accepted", the name declared here for the runtime accepted path;
    // no invoke step writes it.
    contract.verification.accepted_path = md::RuntimeAcceptedPath{"accepted"};
    contract.verification.probabilities = md::SpeculativeProbabilityOutputs{{"draft", "proposal_probs"}, {"verify", "target_probs"}};
    contract.distribution_preserving = true;
    contract.max_proposal_width = 4;

    md::WorkflowComponent draft;
    draft.implementation = md::OnnxImplementation{"draft.onnx"};
    // Shapes use a fixed leading dim of 1 and symbolic dims. The shared "n" ties candidate_tokens,
    // position_ids and both sides of ancestor_mask to one size.
    draft.ports.inputs = {{"context_tokens", contract_of("int64", {std::uint64_t{1}, std::string("t")})}};
    md::WorkflowComponent verify;
    verify.implementation = md::OnnxImplementation{"verify.onnx"};
    verify.ports.inputs = {
        {"context_tokens", contract_of("int64", {std::uint64_t{1}, std::string("t")})},
        {"candidate_tokens", contract_of("int64", {std::uint64_t{1}, std::string("n")})},
        {"ancestor_mask", contract_of("bool", {std::uint64_t{1}, std::string("n"), std::string("n")})},
        {"position_ids", contract_of("int64", {std::uint64_t{1}, std::string("n")})},
        {"accepted_tokens", contract_of("int64", {std::uint64_t{1}, std::string("a")})}};
    workflow.components = {{"draft", draft}, {"verify", verify}};
    md::WorkflowInput prompt;
    prompt.contract = contract_of("int64", {std::uint64_t{1}, std::string("t")});
    prompt.role = md::RuntimeRole{"1.0", md::RuntimeInputRole::PromptTokens};
    prompt.source = md::RequestSource{};
    // The prompt is the only request-sourced input; the placeholders fall back to their literal
    // defaults.
    workflow.inputs["context"] = prompt;
    workflow.inputs["placeholder.positions"] = placeholder("int64", {});
    workflow.inputs["placeholder.accepted"] = placeholder("int64", {});
    std::map<std::string, std::string> draft_out = {
        {"candidate_tokens", "cand"}, {topology, "topology"}, {"proposal_probs", "draft_probs"}};
    md::InvokeStep d{"draft", {{"context_tokens", "context"}}, draft_out};
    std::map<std::string, std::string> verify_in = {{"context_tokens", "context"},
                                                    {"candidate_tokens", "cand"},
                                                    {"position_ids", "placeholder.positions"},
                                                    {"accepted_tokens", "placeholder.accepted"}};
    // In mask mode, verify's ancestor_mask comes directly from the draft's topology output. In
    // parents mode it gets a bool placeholder defaulting to false, and the draft's "topology"
    // value feeds no verify port.
    if (mask_topology) {
      verify_in["ancestor_mask"] = "topology";
    } else {
      workflow.inputs["placeholder.mask"] = placeholder("bool", {});
      verify_in["ancestor_mask"] = "placeholder.mask";
    }
    md::InvokeStep v{"verify", verify_in, {{"logits", "logits"}, {"target_probs", "target_probs"}, {"checks", "checks"}}};
    md::EmitStep emit;
    emit.value = "accepted";
    emit.output = "tokens";
    emit.mode = md::WorkflowEmitMode::Append;
    workflow.outputs["tokens"].role = md::WorkflowOutputRole::Tokens;
    workflow.outputs["tokens"].contract = contract_of("int64", {std::uint64_t{1}, std::string("n")});
    // The steps are listed in this order: draft, verify, then the append of the accepted path into
    // "tokens".
    workflow.steps = {md::WorkflowStep(d), md::WorkflowStep(v), md::WorkflowStep(emit)};
  }
  static md::TensorContract contract_of(std::string dtype, std::vector<md::TensorDimension> shape) {
    return test_contracts::contract(std::move(dtype), std::move(shape));
  }
};

inline std::filesystem::path toy(const char* name) {
  // VANTRO_FIXTURES_DIR must be defined at build time; every toy file lives under its
  // candidate-tree subdirectory.
  return std::filesystem::path(VANTRO_FIXTURES_DIR) / "candidate-tree" / name;
}

inline ort::Session open_session(const char* name) {
  // Acquires the environment on each call and passes both results through ok.
  auto env = ok(ort::OrtEnvironment::acquire("candidate-tree-tests"));
  return ok(ort::Session::create(env, toy(name).string(), ort::default_session_config(runtime_config::RuntimeConfig{})));
}

// A loaded toy: the pipeline with both sessions and the admitted plan.
struct Toy {
  explicit Toy(bool mask_topology = false, const std::function<void(ToyPackage&)>& edit = {},
               const char* target_file = "target.onnx")
      : package(mask_topology) {
    // The edit runs before the contract is copied and admission is computed, so both see the
    // edited package.
    if (edit) edit(package);
    contract = package.contract;
    admission = turns::admit_candidate_tree_execution(contract, package.workflow, EngineDecodeBackend::Ort);
    pipeline = ok(workflow::setup_workflow_pipeline(package.workflow));
    // Session keys match the component names "draft" and "verify". The proposer file follows the
    // topology, while the target file can be swapped per test.
    pipeline->sessions.emplace("draft", open_session(mask_topology ? "proposer_mask.onnx" : "proposer_parents.onnx"));
    pipeline->sessions.emplace("verify", open_session(target_file));
  }
  // std::get throws std::bad_variant_access when the admission is not the CandidateTree
  // alternative.
  const CandidateTreeAdmission& plan() const { return std::get<WorkflowExecutionAdmission::CandidateTree>(admission.value).plan; }

  std::expected<GenerateResult, EngineError> generate(std::vector<TokenId> prompt, GenerateOptions options,
                                                      std::optional<workflow::StreamCallback> stream = std::nullopt,
                                                      std::optional<workflow::GenerationControl> control = std::nullopt) {
    // A fresh engine per call borrows pipeline, admission, contract and backend. It takes
    // tokenizer and records by address, so anything written there stays on the Toy after the call.
    CandidateTreeEngine engine{*pipeline, admission, contract, backend, &tokenizer, &records};
    workflow::WorkflowRequest request{workflow::PromptTokenIds{std::move(prompt)}, std::move(options), std::nullopt};
    auto context = workflow::new_pass_context(std::move(request));
    // Each factory runs here, so no two requests share a supplied tensor.
    for (const auto& [name, make] : supplied) context.supplied.emplace(name, make());
    return run_candidate_tree_generation(
        engine, CandidateTreeRequest{std::move(context), std::move(control), nullptr, std::move(stream)});
  }

  // Declared first, so it is built from the mem-initializer before the constructor body reads it.
  ToyPackage package;
  // A copy of package.contract taken after any edit.
  std::optional<md::SpeculativeContract> contract;
  WorkflowExecutionAdmission admission;
  std::unique_ptr<workflow::WorkflowPipeline> pipeline;
  EngineDecodeBackend backend = EngineDecodeBackend::Ort;
  core::test::FakeTokenizer tokenizer;
  std::vector<AcceptedPathRecord> records;
  // Application values every request supplies, made afresh per request.
  std::map<std::string, std::function<OrtTensor()>> supplied;
};

// Caps generation at max_new_tokens with greedy decoding; every other option keeps its default.
inline GenerateOptions greedy(std::uint64_t max_new_tokens) {
  GenerateOptions o;
  o.max_new_tokens = max_new_tokens;
  o.greedy = true;
  return o;
}

}  // namespace vantro::engine::speculative::test
