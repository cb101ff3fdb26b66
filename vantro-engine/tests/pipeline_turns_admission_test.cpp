/*
 * Table-driven checks of two admission gates: replacing one workflow component with another
 * (`validate_component_overrides`), and whether a speculative contract may run as a candidate tree
 * (`admit_candidate_tree_execution`). Each case rebuilds a valid fixture, applies one edit that
 * breaks a single rule, and compares the rendered result as exact text. Helpers flatten
 * `std::expected` results and the admission variant into strings, so one table column holds both
 * successes and refusal messages. Literal shape resolution and the conversation token bound are
 * also checked, including unbound symbols, `Any` dimensions and an overflowing token count.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pipeline/turns/component_overrides.hpp"
#include "pipeline/turns/execution_admission.hpp"

namespace {

using namespace vantro::engine::turns;
using namespace vantro::metadata;
using vantro::engine::EngineDecodeBackend;

// Only `dtype` is set, so two contracts built here differ only by dtype and the port-compatibility
// cases turn on that alone.
TensorContract tensor(std::string dtype) {
  TensorContract c;
  c.dtype = std::move(dtype);
  return c;
}

// Two copies with the same version form a valid drop-in pair. The contract maps semantic port
// "ids" to input "input_ids" and "logits" to output "logits" and declares a "stream" effect, so
// each case below breaks exactly one of these.
WorkflowComponent onnx(std::string version, bool overridable = true) {
  WorkflowComponent c;
  c.implementation = OnnxImplementation{"m.onnx"};
  c.application_overridable = overridable;
  c.contract = ComponentContract{"vantro.decoder", std::move(version), EquivalenceClass::Semantic,
                                 {{"ids", "input_ids"}, {"logits", "logits"}}, {}};
  c.ports.inputs = {{"input_ids", tensor("int64")}};
  c.ports.outputs = {{"logits", tensor("float32")}};
  c.effects = {"stream"};
  return c;
}

// Success becomes "ok" and failure becomes the error text, so one string column can hold both.
std::string outcome(const std::expected<void, vantro::engine::EngineError>& r) {
  return r ? "ok" : r.error().to_string();
}

// Every case starts from "a" and "b" as identical overridable ONNX components. Overriding a
// component with itself ("a" -> "a") is accepted. "other version" shows the expected contract id
// is rendered as id@version, e.g. vantro.decoder@1 against vantro.decoder@2.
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
    // The map is rebuilt for each case so that one case's edit cannot leak into the next; `m["a"]`
    // in the edits then reaches an existing entry.
    ComponentMap m{{"a", onnx("1")}, {"b", onnx("1")}};
    c.edit(m);
    // A single override pair, target -> replacement; the case name is streamed so that a failure
    // names its row.
    EXPECT_EQ(outcome(validate_component_overrides(m, {{c.target, c.replacement}})), c.result) << c.name;
  }
}

// Shape [2, "T"] with T bound to 7 resolves to {2, 7}. With no bindings the error names "T". Once
// `Any` is appended, resolution fails even though T is bound.
TEST(ComponentOverrides, LiteralExtentsAndConversationBound) {
  TensorContract c;
  c.shape = {std::uint64_t{2}, std::string("T")};
  auto extents = resolve_literal_extents(c, {{"T", 7}});
  ASSERT_TRUE(extents);
  EXPECT_EQ(*extents, (std::vector<std::int64_t>{2, 7}));
  EXPECT_EQ(resolve_literal_extents(c, {}).error().to_string(),
            "workflow adapter output requires unresolved dimension 'T' for allocation");
  c.shape.push_back(AnyDim{});
  EXPECT_EQ(resolve_literal_extents(c, {{"T", 7}}).error().to_string(),
            "workflow adapter output shape contains Any, whose extent is unconstrained; bind a concrete input-derived "
            "symbol or fixed extent before allocation");

  // The bound is inclusive: 90 held plus 10 requested is exactly 100 and passes; 90 + 11 = 101 is
  // refused and the message reports 101.
  EXPECT_TRUE(check_conversation_bound(90, 10, 100, "conversation"));
  auto over = check_conversation_bound(90, 11, 100, "conversation");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "this turn would leave a conversation of 101 tokens and 'conversation' declares a bound of 100; reset or "
            "close the session to start a new one, or ask for fewer tokens");
  // UINT64_MAX + 1 would wrap to 0 and pass a bound of 5. Instead it is refused, and `requested`
  // holds UINT64_MAX rather than a wrapped total.
  EXPECT_EQ(std::get<WorkflowSessionError::ConversationOverBound>(
                check_conversation_bound(UINT64_MAX, 1, 5, "c").error().value)
                .requested,
            UINT64_MAX);
}

// A candidate-tree package that passes every ABI check.
struct TreePackage {
  SpeculativeContract contract;
  WorkflowSpecWire workflow;
  // A draft proposer and a verify target run once per loop iteration. Draft's candidate and mask
  // outputs reach verify through the workflow values "c" and "m". The target role bindings name
  // verify's five inputs, and each of them is bound by the verify invocation.
  TreePackage() {
    contract.version = "1";
    contract.proposer = "draft";
    contract.target = "verify";
    // "cand" and "mask" name proposer output ports. The "topology output unbound" case shows the
    // draft invocation must bind them.
    contract.proposal_execution = CandidateTreeProposal{"cand", AncestorMaskTopology{"mask"}};
    contract.port_bindings = {{"context_tokens", "ctx"}};
    contract.target_port_bindings = {{"context_tokens", "ctx"},
                                     {"candidate_tokens", "cand"},
                                     {"ancestor_mask", "mask"},
                                     {"position_ids", "pos"},
                                     {"accepted_tokens", "acc"}};
    contract.verification.target_output = {"verify", "logits"};
    contract.verification.accepted_path = RuntimeAcceptedPath{"accepted"};
    WorkflowComponent draft;
    draft.implementation = OnnxImplementation{"d.onnx"};
    draft.ports.inputs = {{"ctx", {}}};
    WorkflowComponent verify;
    verify.implementation = OnnxImplementation{"v.onnx"};
    for (const char* p : {"ctx", "cand", "mask", "pos", "acc"}) verify.ports.inputs[p] = {};
    workflow.components = {{"draft", draft}, {"verify", verify}};
    // Candidate-tree admission requires an output with the Tokens role; "no tokens output" changes
    // only this.
    workflow.outputs["tokens"].role = WorkflowOutputRole::Tokens;
    InvokeStep d{"draft", {{"ctx", "context"}}, {{"cand", "c"}, {"mask", "m"}}};
    InvokeStep v{"verify", {{"ctx", "context"}, {"cand", "c"}, {"mask", "m"}, {"pos", "p"}, {"acc", "a"}},
                 {{"logits", "l"}}};
    LoopStep loop;
    loop.steps = {WorkflowStep(d), WorkflowStep(v)};
    workflow.steps = {WorkflowStep(loop)};
  }
  // Assumes the loop is the first top-level step, as built above; `std::get` throws if an edit
  // replaced it.
  LoopStep& loop() { return std::get<LoopStep>(workflow.steps[0]); }
};

// Only the version is set, so `structure` keeps its default, which the "dflash v1 base" case
// admits as "none" on Ort.
DflashFlatBlockProposal dflash(const char* version) {
  DflashFlatBlockProposal d;
  d.version = version;
  return d;
}

// "none", "tree", "dflash <version>", or the refusal reason. The final `std::get` throws
// `bad_variant_access` for any other alternative.
std::string admission(const WorkflowExecutionAdmission& a) {
  if (std::holds_alternative<WorkflowExecutionAdmission::None>(a.value)) return "none";
  if (std::holds_alternative<WorkflowExecutionAdmission::CandidateTree>(a.value)) return "tree";
  if (const auto* d = std::get_if<WorkflowExecutionAdmission::DFlashUnavailable>(&a.value)) return "dflash " + d->version;
  return std::get<WorkflowExecutionAdmission::CandidateTreeUnavailable>(a.value).reason;
}

// The unedited package passes every ABI check, yet yields the `proofs` reason rather than "tree".
// MTP and block proposals yield "none" on any backend. DFlash v1 with the default structure yields
// "none" on Ort, while v2, a selector structure or the Native backend yields DFlashUnavailable.
// With both version 2 and Native, the backend message wins, so the backend is checked before the
// version.
TEST(ExecutionAdmission, DispatchAndRefusals) {
  const std::string proofs = "the candidate-tree dataflow and control-seam proofs are not available in this runtime";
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
         // Same v1 version as the base case, but the selector-convolution structure alone turns
         // the result into "dflash 1".
         DflashFlatBlockProposal d = dflash("1");
         d.structure = SelectorConvolutionV1{};
         p.contract.proposal_execution = d;
       }, EngineDecodeBackend::Ort, "dflash 1"},
      {"dflash native", [](TreePackage& p) { p.contract.proposal_execution = dflash("1"); },
       EngineDecodeBackend::Native, "dflash 1"},
      {"tree passes the ABI checks", [](TreePackage&) {}, EngineDecodeBackend::Auto, proofs},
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
    // `p` is rebuilt per case, and `loop()` edits reach inside its single loop step.
    const auto a = admit_candidate_tree_execution(p.contract, p.workflow, c.backend);
    EXPECT_EQ(admission(a), c.result) << c.name;
    // Every result other than "none", DFlash refusals included, must also produce an
    // unavailability error.
    EXPECT_EQ(a.unavailability_error().has_value(), c.result != "none") << c.name;
  }
  // With no contract at all there is nothing to admit. A contract without a workflow graph is
  // refused with its own reason.
  EXPECT_EQ(admission(admit_candidate_tree_execution(std::nullopt, std::nullopt, EngineDecodeBackend::Auto)), "none");
  TreePackage p;
  EXPECT_EQ(admission(admit_candidate_tree_execution(p.contract, std::nullopt, EngineDecodeBackend::Auto)),
            "the package has no pipeline.workflow execution graph");
  // Built straight from the variant, with no package: the message names the extension with its
  // version, here @2.
  const auto dflash = WorkflowExecutionAdmission{WorkflowExecutionAdmission::DFlashUnavailable{"2"}}.unavailability_error();
  ASSERT_TRUE(dflash);
  EXPECT_TRUE(dflash->display().starts_with(
      "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@2), but this runtime"));
}

}  // namespace
