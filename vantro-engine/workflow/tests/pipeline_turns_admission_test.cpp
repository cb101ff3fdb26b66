/*
 * Tests the turn-admission layer through table-driven GoogleTest cases. It covers component
 * override checks and binding translation, contract-shape resolution, the conversation token
 * bound, candidate-tree execution admission with its proof refusals, and the protocol helpers that
 * count invocations and collect rollback participants. Most table rows start from a fresh base:
 * either two identical ONNX components or a TreePackage that passes every check. Each row applies
 * one edit and compares the rendered result with the exact expected message. The outcome and
 * admission helpers turn expected values and admission variants into strings, so each case reduces
 * to one EXPECT_EQ with the row name streamed in for failure reports.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pipeline/turns/candidate_tree_protocol.hpp"
#include "pipeline/turns/component_overrides.hpp"
#include "pipeline/turns/execution_admission.hpp"
#include "pipeline/workflow/values.hpp"

namespace {

using namespace vantro::engine::turns;
using namespace vantro::metadata;
using vantro::engine::EngineDecodeBackend;
using vantro::engine::workflow::resolve_contract_shape;
using vantro::engine::workflow::SymbolBindings;

// Builds a tensor contract that sets only the dtype and leaves the shape at its default; the
// override cases change just this dtype to make an input or output incompatible.
TensorContract tensor(std::string dtype) {
  TensorContract c;
  c.dtype = std::move(dtype);
  return c;
}

// Builds an ONNX component with one int64 input, one float32 output, the single effect 'stream'
// and a decoder contract of the given version. Two calls with the same version give components
// that pass every override rule, so each test row can break exactly one property by editing one
// field.
WorkflowComponent onnx(std::string version, bool overridable = true) {
  WorkflowComponent c;
  c.implementation = OnnxImplementation{"m.onnx"};
  c.application_overridable = overridable;
  // The contract bindings map semantic port names to concrete ports: 'ids' to input 'input_ids'
  // and 'logits' to output 'logits'. The 'input bound as output' row shows that a semantic port's
  // direction follows from which side its concrete port is on.
  c.contract = ComponentContract{"vantro.decoder", std::move(version), EquivalenceClass::Semantic,
                                 {{"ids", "input_ids"}, {"logits", "logits"}}, {}};
  c.ports.inputs = {{"input_ids", tensor("int64")}};
  c.ports.outputs = {{"logits", tensor("float32")}};
  c.effects = {"stream"};
  return c;
}

// Turns a void expected into "ok" or the error's text, so success and each refusal compare as
// plain strings.
std::string outcome(const std::expected<void, vantro::engine::EngineError>& r) {
  return r ? "ok" : r.error().to_string();
}

// Each row applies one edit to a fresh pair of identical components and then overrides target with
// replacement. 'same component' shows that overriding a component with itself is accepted, and the
// undeclared rows show that both names are looked up in the package map.
TEST(ComponentOverrides, EveryRuleInOrder) {
  const struct {
    const char* name;
    std::function<void(ComponentMap&)> edit;  // applied to {"a", "b"} both onnx("1")
    std::string target, replacement;
    std::string result;
  } cases[] = {
      {"drop-in", [](ComponentMap&) {}, "a", "b", "ok"},
      {"same component", [](ComponentMap&) {}, "a", "a", "ok"},
      {"undeclared target", [](ComponentMap&) {}, "x", "b",
       "component override target 'x' is not declared by the package"},
      {"not overridable", [](ComponentMap& m) { m["a"].application_overridable = false; }, "a", "b",
       "workflow component 'a' does not allow application replacement"},
      {"undeclared replacement", [](ComponentMap&) {}, "a", "y",
       "replacement component 'y' is not declared by the package"},
      {"adapter replacement", [](ComponentMap& m) { m["b"].implementation = AdapterImplementation{"x", "1", {}}; },
       "a", "b", "component override 'a' -> 'b' requires ONNX components"},
      {"target without contract", [](ComponentMap& m) { m["a"].contract.reset(); }, "a", "b",
       "overridable component 'a' has no versioned contract"},
      {"replacement without contract", [](ComponentMap& m) { m["b"].contract.reset(); }, "a", "b",
       "replacement component 'b' has no versioned contract"},
      {"other version", [](ComponentMap& m) { m["b"].contract->version = "2"; }, "a", "b",
       "replacement component 'b' has contract vantro.decoder@2, expected vantro.decoder@1 for 'a'"},
      {"missing semantic port", [](ComponentMap& m) { m["b"].contract->bindings.erase("logits"); }, "a", "b",
       "replacement component 'b' does not implement the complete semantic port ABI of 'a'"},
      {"other effects", [](ComponentMap& m) { m["b"].effects.clear(); }, "a", "b",
       "replacement component 'b' does not match the effect ABI of 'a'"},
      {"input bound as output", [](ComponentMap& m) { m["b"].contract->bindings["ids"] = "logits"; }, "a", "b",
       "replacement component 'b' semantic port 'ids' has a different direction from 'a'"},
      {"incompatible input", [](ComponentMap& m) { m["b"].ports.inputs["input_ids"].dtype = "int32"; }, "a", "b",
       "replacement component 'b' input 'input_ids' is incompatible with 'a.input_ids'"},
      {"incompatible output", [](ComponentMap& m) { m["b"].ports.outputs["logits"].dtype = "float16"; }, "a", "b",
       "replacement component 'b' output 'logits' is incompatible with 'a.logits'"},
  };
  for (const auto& c : cases) {
    // A new map for every row keeps one edit from leaking into the next; both entries start as
    // onnx("1"), so the 'drop-in' row passes with no edit at all.
    ComponentMap m{{"a", onnx("1")}, {"b", onnx("1")}};
    c.edit(m);
    // The override list holds one target-to-replacement pair; the row name is streamed in so a
    // failing row names itself.
    EXPECT_EQ(outcome(validate_component_overrides(m, {{c.target, c.replacement}})), c.result) << c.name;
  }
}

// An Invoke's bindings of the target reach the replacement's ports through the semantic ports.
TEST(ComponentOverrides, BindingsTranslateThroughSemanticPorts) {
  // The target keeps onnx's concrete ports, while the replacement renames them below. Translation
  // must therefore go from the target port to the semantic port and then to the replacement port.
  auto target = onnx("1");
  auto replacement = onnx("1");
  // The semantic names 'ids' and 'logits' stay the same while the concrete ports become 'tokens'
  // and 'scores'.
  replacement.contract->bindings = {{"ids", "tokens"}, {"logits", "scores"}};
  const struct {
    const char* name;
    std::map<std::string, std::string> bindings;
    std::function<void(WorkflowComponent&)> edit_replacement;
    std::string result;  // "port=value,..." or the error
  } cases[] = {
      {"renamed ports", {{"input_ids", "v.ids"}, {"logits", "v.logits"}}, nullptr, "scores=v.logits,tokens=v.ids,"},
      {"no bindings", {}, nullptr, ""},
      {"a port outside the semantic ABI", {{"mask", "v.mask"}}, nullptr,
       "overridable component 'a' invoked port 'mask' is not covered by its semantic contract ABI"},
      {"a semantic port the replacement lacks", {{"logits", "v.logits"}},
       [](WorkflowComponent& r) { r.contract->bindings.erase("logits"); },
       "replacement component 'b' has no binding for semantic port 'logits'"},
  };
  for (const auto& c : cases) {
    // The shared replacement is copied so that the 'lacks' row's erase does not reach later rows.
    auto r = replacement;
    if (c.edit_replacement) c.edit_replacement(r);
    // Worked example for 'renamed ports': target input_ids maps to semantic 'ids', which the
    // replacement binds to 'tokens', giving tokens=v.ids; target 'logits' passes through semantic
    // 'logits' to 'scores', giving scores=v.logits. The expected string lists 'scores' before
    // 'tokens'.
    auto translated = translate_override_bindings("a", target, "b", r, c.bindings);
    std::string got;
    if (!translated) {
      got = translated.error().to_string();
    } else {
      // Each pair is written with a trailing comma, so an empty translation gives the empty string
      // that the 'no bindings' row expects.
      for (const auto& [port, value] : *translated) got += port + "=" + value + ",";
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

// Checks shape resolution against symbol bindings, then the conversation-length bound, including
// the overflow edge at UINT64_MAX.
TEST(ComponentOverrides, LiteralExtentsAndConversationBound) {
  TensorContract c;
  // The shape mixes a literal extent with a symbolic one; binding T=7 resolves it to {2, 7}.
  c.shape = {std::uint64_t{2}, std::string("T")};
  const SymbolBindings seven{{"T", 7}};
  auto extents = resolve_contract_shape(c, seven);
  ASSERT_TRUE(extents);
  EXPECT_EQ(*extents, (std::vector<std::int64_t>{2, 7}));
  // With no binding for T, the symbolic dimension has no extent to allocate, so the call fails and
  // names 'T'.
  EXPECT_EQ(resolve_contract_shape(c, {}).error().to_string(),
            "workflow adapter output requires unresolved dimension 'T' for allocation");
  // Appending an Any dimension makes resolution fail even though T is bound, because Any carries
  // no extent.
  c.shape.push_back(AnyDim{});
  EXPECT_EQ(resolve_contract_shape(c, seven).error().to_string(),
            "workflow adapter output shape contains Any, whose extent is unconstrained; bind a concrete input-derived "
            "symbol or fixed extent before allocation");

  // A history of 90 plus 10 requested tokens reaches the bound of 100 exactly and is accepted. 90
  // plus 11 gives 101, one over, and is refused with both numbers in the message.
  EXPECT_TRUE(check_conversation_bound(90, 10, 100, "conversation"));
  auto over = check_conversation_bound(90, 11, 100, "conversation");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "this turn would leave a conversation of 101 tokens and 'conversation' declares a bound of 100; reset or "
            "close the session to start a new one, or ask for fewer tokens");
  // UINT64_MAX + 1 would wrap to zero and fall under the bound of 5. The row checks that the call
  // still refuses and reports requested as UINT64_MAX, not a wrapped value.
  EXPECT_EQ(std::get<WorkflowSessionError::ConversationOverBound>(
                check_conversation_bound(UINT64_MAX, 1, 5, "c").error().value)
                .requested,
            UINT64_MAX);
}

// An optional opaque literal input: what the candidate-tree driver may overwrite.
WorkflowInput placeholder() {
  // Optional, literal-sourced, opaque and defaulted. The refusal rows make the input required and
  // application-sourced, or drop its default, to show that each of these properties is needed.
  WorkflowInput in;
  in.role = OpaqueRole{};
  in.source = LiteralSource{};
  in.required = false;
  in.default_value = LiteralValue{ScalarValue{std::int64_t{0}}};
  return in;
}

// A candidate-tree package that passes every check and proof: proposer, target and the token emit
// in one loop body.
struct TreePackage {
  // The speculative contract that admission checks against the workflow below.
  SpeculativeContract contract;
  WorkflowSpecWire workflow;
  // The contract names 'draft' as proposer and 'verify' as target. The proposer publishes
  // candidate tokens on port 'cand' and an ancestor mask on port 'mask'.
  TreePackage() {
    contract.version = "1";
    contract.proposer = "draft";
    contract.target = "verify";
    contract.proposal_execution = CandidateTreeProposal{"cand", AncestorMaskTopology{"mask"}};
    // Only the context role is bound on the proposer; the target binds all five roles: context,
    // candidates, mask, position ids and accepted tokens.
    contract.port_bindings = {{"context_tokens", "ctx"}};
    contract.target_port_bindings = {{"context_tokens", "ctx"},
                                     {"candidate_tokens", "cand"},
                                     {"ancestor_mask", "mask"},
                                     {"position_ids", "pos"},
                                     {"accepted_tokens", "acc"}};
    // Verification reads the target's logits and publishes the accepted path through runtime
    // binding 'accepted', which no component output owns. The 'accepted path owned by a component'
    // row rebinds it to 'l' to trigger a collision.
    contract.verification.target_output = {"verify", "logits"};
    contract.verification.accepted_path = RuntimeAcceptedPath{"accepted"};
    WorkflowComponent draft;
    draft.implementation = OnnxImplementation{"d.onnx"};
    draft.ports.inputs = {{"ctx", {}}};
    WorkflowComponent verify;
    verify.implementation = OnnxImplementation{"v.onnx"};
    // Every target role port is declared as an input with a default contract; the package is
    // admitted with these empty contracts.
    for (const char* p : {"ctx", "cand", "mask", "pos", "acc"}) verify.ports.inputs[p] = {};
    workflow.components = {{"draft", draft}, {"verify", verify}};
    workflow.outputs["tokens"].role = WorkflowOutputRole::Tokens;
    // The proposer's outputs become the SSA values 'c' and 'm'. The target must consume exactly
    // these names; the 'candidates transformed' row rebinds the input to 'c2' and is refused.
    InvokeStep d{"draft", {{"ctx", "context"}}, {{"cand", "c"}, {"mask", "m"}}};
    // Target inputs 'pos' and 'acc' read the workflow inputs 'p' and 'a', which are placeholders
    // because the candidate-tree driver supplies those values itself.
    InvokeStep v{"verify", {{"ctx", "context"}, {"cand", "c"}, {"mask", "m"}, {"pos", "p"}, {"acc", "a"}},
                 {{"logits", "l"}}};
    // Both placeholders are optional opaque literals, which is what lets the driver overwrite
    // them.
    for (const char* name : {"p", "a"}) workflow.inputs[name] = placeholder();
    EmitStep emit;
    emit.value = "accepted";
    emit.output = "tokens";
    emit.mode = WorkflowEmitMode::Append;
    LoopStep loop;
    // Proposer, target, then emit, all in one loop body. The proposer is immediately followed by
    // the target, and the emit of 'accepted' comes after the target; the seam and dominance checks
    // require both.
    loop.steps = {WorkflowStep(d), WorkflowStep(v), WorkflowStep(emit)};
    workflow.steps = {WorkflowStep(loop)};
  }
  // Shortcut to the single loop. It holds only while workflow.steps[0] is still a LoopStep, which
  // every edit in this file keeps.
  LoopStep& loop() { return std::get<LoopStep>(workflow.steps[0]); }
};

// Builds a DFlash flat-block proposal with only its version set and its structure left at the
// default.
DflashFlatBlockProposal dflash(const char* version) {
  DflashFlatBlockProposal d;
  d.version = version;
  return d;
}

// Renders an admission as "none", "tree", "dflash <version>", or otherwise the candidate-tree
// unavailability reason; std::get throws if the value holds any other alternative.
std::string admission(const WorkflowExecutionAdmission& a) {
  if (std::holds_alternative<WorkflowExecutionAdmission::None>(a.value)) return "none";
  if (std::holds_alternative<WorkflowExecutionAdmission::CandidateTree>(a.value)) return "tree";
  if (const auto* d = std::get_if<WorkflowExecutionAdmission::DFlashUnavailable>(&a.value)) return "dflash " + d->version;
  return std::get<WorkflowExecutionAdmission::CandidateTreeUnavailable>(a.value).reason;
}

// Covers dispatch on proposal kind and backend, then the first candidate-tree checks, each row on
// a fresh TreePackage.
TEST(ExecutionAdmission, DispatchAndRefusals) {
  const struct {
    const char* name;
    std::function<void(TreePackage&)> edit;
    EngineDecodeBackend backend;
    std::string result;
  } cases[] = {
      {"mtp", [](TreePackage& p) { p.contract.proposal_execution = MtpProposal{}; }, EngineDecodeBackend::Auto, "none"},
      {"block", [](TreePackage& p) { p.contract.proposal_execution = BlockProposal{}; }, EngineDecodeBackend::Native,
       "none"},
      {"dflash v1 base", [](TreePackage& p) { p.contract.proposal_execution = dflash("1"); },
       EngineDecodeBackend::Ort, "none"},
      {"dflash v2", [](TreePackage& p) { p.contract.proposal_execution = dflash("2"); },
       EngineDecodeBackend::Ort, "dflash 2"},
      {"dflash selector", [](TreePackage& p) {
         // A version-1 DFlash proposal with a selector-convolution structure is reported
         // unavailable on Ort, unlike the plain version-1 base, which is admitted as "none".
         DflashFlatBlockProposal d = dflash("1");
         d.structure = SelectorConvolutionV1{};
         p.contract.proposal_execution = d;
       }, EngineDecodeBackend::Ort, "dflash 1"},
      {"dflash native", [](TreePackage& p) { p.contract.proposal_execution = dflash("1"); },
       EngineDecodeBackend::Native, "dflash 1"},
      {"tree passes every check", [](TreePackage&) {}, EngineDecodeBackend::Auto, "tree"},
      {"native wins over version", [](TreePackage& p) { p.contract.version = "2"; }, EngineDecodeBackend::Native,
       "backend Native is unsupported; the production candidate-tree executor uses the ORT component execution seam"},
      {"version 1.0", [](TreePackage& p) { p.contract.version = "1.0"; }, EngineDecodeBackend::Ort,
       "contract version '1.0' is unsupported; this runtime implements exactly version '1'"},
      {"component accepted path",
       [](TreePackage& p) { p.contract.verification.accepted_path = ComponentAcceptedPath{}; }, EngineDecodeBackend::Ort,
       "component-owned accepted paths are unsupported; version-1 execution requires the declared runtime "
       "accepted-prefix binding"},
      {"no tokens output", [](TreePackage& p) { p.workflow.outputs["tokens"].role = WorkflowOutputRole::Text; },
       EngineDecodeBackend::Ort,
       "the workflow does not declare an output with role 'tokens' required for candidate-tree generation"},
      {"proposer invoked twice", [](TreePackage& p) { p.loop().setup.push_back(p.loop().steps[0]); },
       EngineDecodeBackend::Ort,
       "component 'draft' must have exactly one workflow invocation whose typed bindings define the candidate-tree ABI"},
      {"target adapter",
       [](TreePackage& p) { p.workflow.components["verify"].implementation = AdapterImplementation{}; },
       EngineDecodeBackend::Ort,
       "component 'verify' is not an ONNX artifact; binding/adapter candidate-tree components have no production "
       "execution authority"},
      {"role absent", [](TreePackage& p) { p.contract.target_port_bindings.erase("position_ids"); },
       EngineDecodeBackend::Ort, "candidate-tree role 'position_ids' is absent for component 'verify'"},
      {"position ids not bound by the invocation",
       [](TreePackage& p) { std::get<InvokeStep>(p.loop().steps[1]).inputs.erase("pos"); }, EngineDecodeBackend::Ort,
       "candidate-tree target role 'position_ids' selects input 'pos', but its workflow invocation does not bind that "
       "port"},
      {"topology output unbound",
       [](TreePackage& p) { std::get<InvokeStep>(p.loop().steps[0]).outputs.erase("mask"); }, EngineDecodeBackend::Ort,
       "candidate-tree proposer output 'mask' is not bound by its workflow invocation"},
  };
  for (const auto& c : cases) {
    TreePackage p;
    c.edit(p);
    // The backend comes from each row. The 'native wins over version' row shows that a Native
    // backend is refused on backend grounds even though the version is also unsupported.
    const auto a = admit_candidate_tree_execution(p.contract, p.workflow, c.backend);
    EXPECT_EQ(admission(a), c.result) << c.name;
    // unavailability_error is present exactly for refusal rows: "none" and "tree" carry no error,
    // while DFlash and candidate-tree unavailability both do.
    EXPECT_EQ(a.unavailability_error().has_value(), c.result != "none" && c.result != "tree") << c.name;
  }
  // With neither a contract nor a workflow, admission is "none". A contract without a workflow is
  // refused because the tree needs an execution graph to prove against.
  EXPECT_EQ(admission(admit_candidate_tree_execution(std::nullopt, std::nullopt, EngineDecodeBackend::Auto)), "none");
  TreePackage p;
  EXPECT_EQ(admission(admit_candidate_tree_execution(p.contract, std::nullopt, EngineDecodeBackend::Auto)),
            "the package has no pipeline.workflow execution graph");
  // A DFlash unavailability built directly still yields an error whose text names the extension
  // and its version.
  const auto dflash = WorkflowExecutionAdmission{WorkflowExecutionAdmission::DFlashUnavailable{"2"}}.unavailability_error();
  ASSERT_TRUE(dflash);
  EXPECT_TRUE(dflash->display().starts_with(
      "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@2), but this runtime"));
}

// Builds a state port alias pointing at a component input, with access left at the default. The
// rollback rows treat that default as a mutation and set ReadOnly explicitly to opt out.
StatePortAlias port_alias(std::string input) {
  StatePortAlias a;
  a.input = std::move(input);
  return a;
}

// Builds an emit step; the mode defaults to Append, the mode the token-emit checks accept.
EmitStep emit_of(std::string value, std::string output, WorkflowEmitMode mode = WorkflowEmitMode::Append) {
  EmitStep e;
  e.value = std::move(value);
  e.output = std::move(output);
  e.mode = mode;
  return e;
}

// A branch after the target whose output `out` forwards `case_value` and `default_value`.
BranchStep phi_branch(std::string case_value, std::optional<std::string> default_value, std::string out = "out") {
  // Builds a branch with one case 'x'. Its output takes case_value on 'x' and default_value
  // otherwise.
  BranchStep b;
  b.predicate = "pick";
  b.cases.emplace("x", WorkflowStep(SequenceStep{}));
  // A default step is added only when a default value is given, so a null default leaves the
  // branch with no default path.
  if (default_value) b.default_step = Box<WorkflowStep>(WorkflowStep(SequenceStep{}));
  b.outputs[out].cases["x"] = std::move(case_value);
  b.outputs[out].default_value = std::move(default_value);
  return b;
}

TEST(CandidateTreeAdmission, PlanOfAProvedWorkflow) {
  TreePackage p;
  // Width 8 and the probability outputs are optional. Setting them checks that the plan carries
  // the width through and resolves the probability ports to the SSA values bound at the two
  // invocations.
  p.contract.max_proposal_width = 8;
  p.contract.verification.probabilities = SpeculativeProbabilityOutputs{{"draft", "pp"}, {"verify", "tp"}};
  std::get<InvokeStep>(p.loop().steps[0]).outputs["pp"] = "draft_probs";
  std::get<InvokeStep>(p.loop().steps[1]).outputs["tp"] = "target_probs";
  const auto a = admit_candidate_tree_execution(p.contract, p.workflow, EngineDecodeBackend::Ort);
  ASSERT_EQ(admission(a), "tree");
  // The plan is read only after the admission rendered as "tree", so std::get cannot throw here.
  const auto& plan = std::get<WorkflowExecutionAdmission::CandidateTree>(a.value).plan;
  EXPECT_EQ(plan.topology_kind, CandidateTreeTopologyKind::AncestorMask);
  EXPECT_EQ(plan.topology_value, "m");
  // Locations are paths: the loop is root step 0, and its body holds the proposer at index 0, the
  // target at 1 and the emit at 2.
  EXPECT_EQ(plan.proposer_location, "pipeline.workflow.steps[0].steps[0]");
  EXPECT_EQ(plan.target_location, "pipeline.workflow.steps[0].steps[1]");
  EXPECT_TRUE(plan.seam_in_loop_body);
  // Both seam steps sit in the loop body of root step 0, the only entry in the control provenance.
  EXPECT_EQ(debug_provenance(plan.control_provenance), "[LoopBody { path: \"pipeline.workflow.steps[0]\" }]");
  EXPECT_EQ(plan.proposer_context_port, "ctx");
  EXPECT_EQ(plan.target_role_ports.at("accepted_tokens"), "acc");
  EXPECT_EQ(plan.candidate_tokens_value, "c");
  EXPECT_EQ(plan.verifier_output_value, "l");
  EXPECT_EQ(plan.proposal_probabilities_value, "draft_probs");
  EXPECT_EQ(plan.target_probabilities_value, "target_probs");
  EXPECT_EQ(plan.accepted_path_binding, "accepted");
  EXPECT_EQ(plan.canonical_token_output, "tokens");
  EXPECT_EQ(plan.token_emit_sites, (std::vector<CandidateTreeTokenEmitSite>{{"pipeline.workflow.steps[0].steps[2]"}}));
  EXPECT_EQ(plan.target_inputs.at("pos"), "p");
  EXPECT_EQ(plan.max_proposal_width, 8u);
  // No rollback_state was declared and no state aliases exist, so the plan has no rollback
  // participants.
  EXPECT_TRUE(plan.rollback_participants.empty());
}

TEST(CandidateTreeAdmission, ProofRefusals) {
  // Path of the target invocation, used as the prefix of messages about its inputs.
  const std::string target = "pipeline.workflow.steps[0].steps[1]";
  // Returns a reference into the package so edits change the invocation in place; the index must
  // point at an InvokeStep.
  const auto invoke = [](TreePackage& p, int i) -> InvokeStep& { return std::get<InvokeStep>(p.loop().steps[i]); };
  const struct {
    const char* name;
    std::function<void(TreePackage&)> edit;
    std::string result;
  } cases[] = {
      {"candidates transformed", [&](TreePackage& p) { invoke(p, 1).inputs["cand"] = "c2"; },
       target + ".inputs.cand must consume proposer 'draft' output port 'cand' as exact SSA value 'c', but it binds "
                "'c2', whose provenance is SSA value 'c2' with no unique proved source. Connect the target input "
                "directly to 'c'; dtype, shape, port spelling, request values, transformed values, and unrelated "
                "component outputs do not prove candidate identity"},
      {"mask from a request input",
       [&](TreePackage& p) {
         // A request-sourced opaque input bound to the mask is traced back to its source. A
         // matching name or shape does not prove candidate identity.
         p.workflow.inputs["req"].source = RequestSource{};
         p.workflow.inputs["req"].role = OpaqueRole{};
         invoke(p, 1).inputs["mask"] = "req";
       },
       target + ".inputs.mask must consume proposer 'draft' output port 'mask' as exact SSA value 'm', but it binds "
                "'req', whose provenance is workflow input 'req' with source Request and role Opaque. Connect the "
                "target input directly to 'm'; dtype, shape, port spelling, request values, transformed values, and "
                "unrelated component outputs do not prove candidate identity"},
      {"parent indices with the mask from the proposer",
       [](TreePackage& p) { p.contract.proposal_execution = CandidateTreeProposal{"cand", ParentIndicesTopology{"mask"}}; },
       target + ".inputs.mask binds 'm', whose provenance is not a workflow input. The candidate-tree driver supplies "
                "ancestor mask derived from the proved parent-index topology; bind an optional opaque literal "
                "placeholder so no request or component value is silently overridden"},
      {"position ids from a required application input",
       [](TreePackage& p) {
         // Making placeholder 'p' required and application-sourced disqualifies it, even though it
         // keeps its default.
         p.workflow.inputs["p"].source = ApplicationSource{"pos"};
         p.workflow.inputs["p"].required = true;
       },
       target + ".inputs.pos binds 'p' (Application { name: \"pos\" }, required=true, default=true), but the "
                "candidate-tree driver supplies position IDs derived from the proved candidate topology. Use an "
                "optional opaque literal placeholder; request/application inputs and component outputs cannot be "
                "ignored"},
      {"accepted tokens without default", [](TreePackage& p) { p.workflow.inputs["a"].default_value.reset(); },
       target + ".inputs.acc binds 'a' (Literal, required=false, default=false), but the candidate-tree driver "
                "supplies accepted-token context produced by runtime verification. Use an optional opaque literal "
                "placeholder; request/application inputs and component outputs cannot be ignored"},
      {"accepted path owned by a component",
       [](TreePackage& p) { p.contract.verification.accepted_path = RuntimeAcceptedPath{"l"}; },
       "speculative.verification.accepted_path.binding 'l' collides with component 'verify' output port 'logits'; use "
       "an unowned runtime binding or an optional opaque literal placeholder so accepted-path publication has one "
       "authority"},
      {"emit at the seam",
       [](TreePackage& p) {
         // An event emit inserted between proposer and target moves the target to steps[2], so the
         // pair is no longer adjacent.
         p.loop().steps.insert(p.loop().steps.begin() + 1, WorkflowStep(emit_of("c", "debug", WorkflowEmitMode::Event)));
       },
       "candidate-tree proposer 'draft' at pipeline.workflow.steps[0].steps[0] is not immediately followed by target "
       "'verify' at pipeline.workflow.steps[0].steps[2] in their common control region; emit into 'debug' at "
       "pipeline.workflow.steps[0].steps[1] lies at the verification seam. Move unrelated work before or after the "
       "exact proposer→target pair so speculative replay cannot skip or duplicate it"},
      {"proposer last in its region",
       [](TreePackage& p) {
         // Trace: [draft, verify, emit] becomes [verify, draft, emit] and then [verify, emit,
         // draft], so the proposer ends the region with nothing after it.
         auto& s = p.loop().steps;
         std::swap(s[0], s[1]);
         std::swap(s[1], s[2]);
       },
       "candidate-tree proposer 'draft' at pipeline.workflow.steps[0].steps[2] is not immediately followed by target "
       "'verify' at pipeline.workflow.steps[0].steps[0] in their common control region; the end of the region lies at "
       "the verification seam. Move unrelated work before or after the exact proposer→target pair so speculative "
       "replay cannot skip or duplicate it"},
      {"proposer in the loop setup",
       [](TreePackage& p) {
         // Moving the proposer into setup gives it LoopSetup provenance while the target keeps
         // LoopBody, so the two cannot be proved to run on the same entry.
         p.loop().setup.push_back(p.loop().steps[0]);
         p.loop().steps.erase(p.loop().steps.begin());
       },
       "candidate-tree proposer 'draft' at pipeline.workflow.steps[0].setup[0] has control provenance [LoopSetup { "
       "path: \"pipeline.workflow.steps[0]\" }], but target 'verify' at pipeline.workflow.steps[0].steps[0] has "
       "[LoopBody { path: \"pipeline.workflow.steps[0]\" }]; one semantic execution cannot prove that both run on the "
       "same branch and loop entry. Place the exact proposer→target verification seam in one sequence region and join "
       "branch-local inputs through declared phi values before it"},
      {"nested sequences are transparent",
       [](TreePackage& p) {
         // Wrapping the proposer in a SequenceStep keeps it directly before the target, and
         // admission still succeeds.
         SequenceStep inner;
         inner.steps = {p.loop().steps[0]};
         p.loop().steps[0] = WorkflowStep(inner);
       },
       "tree"},
      {"two token emits", [](TreePackage& p) { p.loop().steps.push_back(WorkflowStep(emit_of("accepted", "tokens"))); },
       "candidate-tree canonical generated-token output 'tokens' requires exactly one authored emit site, but found 2 "
       "at [\"pipeline.workflow.steps[0].steps[2]\", \"pipeline.workflow.steps[0].steps[3]\"]; host publication is "
       "unavailable, so remove duplicates and emit the accepted-path binding once"},
      {"emit before the target",
       [](TreePackage& p) {
         // Moving the emit into setup puts it on a path the target does not dominate.
         auto emit = p.loop().steps[2];
         p.loop().steps.pop_back();
         p.loop().setup.push_back(emit);
       },
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[0].setup[0] is not dominated by target "
       "pipeline.workflow.steps[0].steps[1] on the same control path. Setup, root, branch-local, after-loop, and "
       "zero-trip paths cannot publish the accepted path; place the emit after the target in its exact sequence region"},
      {"sliced emit", [](TreePackage& p) { std::get<EmitStep>(p.loop().steps[2]).valid_length = "n"; },
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[0].steps[2] conditionally suppresses or "
       "slices the accepted path (when=None, valid_length=Some(\"n\")); publish the complete committed accepted-path "
       "binding without a guard or transform"},
      {"replace emit", [](TreePackage& p) { std::get<EmitStep>(p.loop().steps[2]).mode = WorkflowEmitMode::Replace; },
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[0].steps[2] uses Replace; use append or "
       "event so every committed accepted-path record remains visible to S4 and GenerateResult"},
      {"emit of another value", [](TreePackage& p) { std::get<EmitStep>(p.loop().steps[2]).value = "c"; },
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[0].steps[2] does not consume "
       "accepted-path binding 'accepted': value 'c' is not the accepted-path binding and has no declared transparent "
       "phi provenance; its provenance is component 'draft' output port 'cand'"},
      {"phi forwarding the binding",
       [](TreePackage& p) {
         // The branch inserted at steps[2] moves the emit to steps[3]. Case and default both
         // forward 'accepted', so the phi is transparent and admission succeeds.
         p.loop().steps.insert(p.loop().steps.begin() + 2, WorkflowStep(phi_branch("accepted", "accepted")));
         std::get<EmitStep>(p.loop().steps[3]).value = "out";
       },
       "tree"},
      {"phi default forwarding a placeholder",
       [](TreePackage& p) {
         // Here the default forwards placeholder 'p', so one path of the phi does not carry the
         // accepted path.
         p.loop().steps.insert(p.loop().steps.begin() + 2, WorkflowStep(phi_branch("accepted", "p")));
         std::get<EmitStep>(p.loop().steps[3]).value = "out";
       },
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[0].steps[3] does not consume "
       "accepted-path binding 'accepted': default of transparent phi 'out' at pipeline.workflow.steps[0].steps[2]."
       "outputs.out: value 'p' is not the accepted-path binding and has no declared transparent phi provenance; its "
       "provenance is workflow input 'p' with source Literal and role Opaque"},
      {"phi without a case input",
       [](TreePackage& p) {
         // With no case entries, reachable case 'x' has no input; the error names the phi itself
         // rather than the emit.
         auto b = phi_branch("accepted", std::nullopt);
         b.outputs["out"].cases.clear();
         p.loop().steps.insert(p.loop().steps.begin() + 2, WorkflowStep(b));
         std::get<EmitStep>(p.loop().steps[3]).value = "out";
       },
       "transparent phi 'out' at pipeline.workflow.steps[0].steps[2].outputs.out has no input for reachable branch case "
       "'x'"},
      {"phi before the target",
       [](TreePackage& p) {
         // Inserted at the front, the branch runs before the proposer and target (now steps[1] and
         // steps[2]), and the emit moves to steps[3].
         p.loop().steps.insert(p.loop().steps.begin(), WorkflowStep(phi_branch("accepted", std::nullopt)));
         std::get<EmitStep>(p.loop().steps[3]).value = "out";
       },
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[0].steps[3] does not consume "
       "accepted-path binding 'accepted': transparent phi 'out' at pipeline.workflow.steps[0].steps[0].outputs.out "
       "does not execute after the candidate target on its exact control path, so it may preserve an earlier "
       "placeholder rather than the committed accepted path"},
      {"two phi definitions",
       [](TreePackage& p) {
         // Two identical branches both define 'out', giving it two phi definitions, and the emit
         // moves to steps[4].
         p.loop().steps.insert(p.loop().steps.begin() + 2, WorkflowStep(phi_branch("accepted", std::nullopt)));
         p.loop().steps.insert(p.loop().steps.begin() + 2, WorkflowStep(phi_branch("accepted", std::nullopt)));
         std::get<EmitStep>(p.loop().steps[4]).value = "out";
       },
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[0].steps[4] does not consume "
       "accepted-path binding 'accepted': value 'out' has 2 transparent phi definitions, so its accepted-path identity "
       "is ambiguous"},
      {"cyclic phi",
       [](TreePackage& p) {
         // The case forwards 'out' into itself, so resolving the phi leads back to its own
         // definition and is reported as cyclic.
         p.loop().steps.insert(p.loop().steps.begin() + 2, WorkflowStep(phi_branch("out", std::nullopt)));
         std::get<EmitStep>(p.loop().steps[3]).value = "out";
       },
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[0].steps[3] does not consume "
       "accepted-path binding 'accepted': case 'x' of transparent phi 'out' at pipeline.workflow.steps[0].steps[2]."
       "outputs.out: transparent phi 'out' at pipeline.workflow.steps[0].steps[2].outputs.out is cyclic"},
      {"two token outputs", [](TreePackage& p) { p.workflow.outputs["more"].role = WorkflowOutputRole::Tokens; },
       "candidate-tree generation requires exactly one workflow output with role 'tokens', but the authored workflow "
       "declares 2"},
      {"unresolved rollback state", [](TreePackage& p) { p.contract.rollback_state = {"ghost"}; },
       "candidate-tree rollback participant 'ghost' is unresolved"},
      {"proposer mutates an undeclared rollback state",
       [](TreePackage& p) {
         // The draft component's 'cache' state aliases input 'ctx' with default access, so it
         // counts as a mutation that rollback_state must list.
         p.workflow.serving.emplace();
         p.workflow.serving->state_service.groups["kv"].ports["draft"]["cache"] = port_alias("ctx");
       },
       "candidate-tree component 'draft' mutates state 'cache', but speculative.rollback_state omits it"},
      {"a read-only alias mutates nothing",
       [](TreePackage& p) {
         // The same shape of alias on 'verify', marked ReadOnly, is not a mutation, so admission
         // succeeds.
         p.workflow.serving.emplace();
         StatePortAlias alias = port_alias("ctx");
         alias.access = StatePortAccess::ReadOnly;
         p.workflow.serving->state_service.groups["kv"].ports["verify"]["cache"] = alias;
       },
       "tree"},
  };
  for (const auto& c : cases) {
    TreePackage p;
    c.edit(p);
    EXPECT_EQ(admission(admit_candidate_tree_execution(p.contract, p.workflow, EngineDecodeBackend::Ort)), c.result)
        << c.name;
  }
}

// Counts invocations in every branch arm, including the default, so three arms invoking 'draft'
// give 3. An emit whose value and output are both named 'draft' is not an invocation, and the name
// match is case-sensitive.
TEST(CandidateTreeProtocol, InvocationCountsAndParticipants) {
  InvokeStep draft{"draft", {}, {}};
  BranchStep branch;
  branch.cases.emplace("a", WorkflowStep(draft));
  branch.cases.emplace("b", WorkflowStep(draft));
  branch.default_step = Box<WorkflowStep>(WorkflowStep(draft));
  EXPECT_EQ(count_component_invocations("draft", WorkflowStep(branch)), 3u);
  LoopStep loop;
  loop.steps = {WorkflowStep(SequenceStep{{WorkflowStep(draft)}}), WorkflowStep(emit_of("draft", "draft"))};
  EXPECT_EQ(count_component_invocations("draft", std::vector<WorkflowStep>{WorkflowStep(loop)}), 1u);
  EXPECT_EQ(count_component_invocations("Draft", WorkflowStep(branch)), 0u);

  // count_name_use adds one per call, starting from an absent key, so two calls give 2.
  std::map<std::string, std::uint64_t> uses;
  count_name_use(uses, "a");
  count_name_use(uses, "a");
  EXPECT_EQ(uses.at("a"), 2u);

  // Empty role and binding maps exercise the missing-entry messages.
  EXPECT_EQ(require_protocol_role({}, "position_ids", "verify").error(),
            "candidate-tree component 'verify' is missing required protocol role 'position_ids'");
  EXPECT_EQ(require_ssa_binding({}, "verify", "logits").error(),
            "candidate-tree output 'verify::logits' has no workflow SSA binding");

  TreePackage p;
  vantro::engine::workflow::ValueEnv values;
  // The base package declares no rollback state and has no serving block, so it has no
  // participants.
  auto none = collect_candidate_tree_rollback_participants(p.contract, p.workflow, values);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  p.workflow.serving.emplace();
  auto& ports = p.workflow.serving->state_service.groups["kv"].ports;
  // 'draft' aliases 'cache' to 'ctx' with default access, while 'verify' marks its alias to 'cand'
  // read-only.
  ports["draft"]["cache"] = port_alias("ctx");
  StatePortAlias marked = port_alias("cand");
  marked.access = StatePortAccess::ReadOnly;
  ports["verify"]["cache"] = marked;
  p.contract.rollback_state = {"cache"};
  // The read-only alias on 'verify' is not returned by either lookup, while draft's 'ctx' maps
  // back to state 'cache'.
  EXPECT_EQ(lookup_component_port(p.workflow, "verify", "cache"), std::nullopt);
  EXPECT_EQ(lookup_component_port_name(p.workflow, "draft", "ctx"), "cache");
  EXPECT_EQ(lookup_component_port_name(p.workflow, "verify", "cand"), std::nullopt);
  // With an empty value environment, draft's 'cache' participant cannot start, because its port
  // 'ctx' is fed by workflow value 'context', which is absent.
  const auto missing = collect_candidate_tree_rollback_participants(p.contract, p.workflow, values);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "candidate-tree rollback participant 'cache' starts from unavailable workflow value 'context'");
}

}  // namespace
