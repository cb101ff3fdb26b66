// The DFlash flat-block contract on a hand-built target/drafter pair: clean, then one mutation per
// group of rules with the exact findings in order.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>

#include "vantro/metadata/metadata.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {
namespace {

using Names = std::vector<std::string>;

// Builds a non-optional contract with default layout and padding. This follows the field order
// dtype, shape, optional, batch_layout, padding that the reader reports for TensorContract, and
// every port in the fixture is built with it.
TensorContract tc(std::string dtype, std::vector<TensorDimension> shape) {
  return TensorContract{std::move(dtype), std::move(shape), false, SharedLayout{}, {}};
}
// A string becomes a symbolic dimension and an unsigned integer a fixed one. Geometry checks
// compare symbols, so renaming one symbol, as the fourth case does, breaks shared geometry.
TensorDimension sym(const char* s) { return std::string(s); }
TensorDimension fix(std::uint64_t v) { return v; }

// Pairs the speculative contract with the workflow it is checked against. d() reaches the DFlash
// proposal inside the variant and throws std::bad_variant_access if another proposal kind is
// stored.
struct Fixture {
  SpeculativeContract spec;
  WorkflowSpecWire w;
  DflashFlatBlockProposal& d() { return std::get<DflashFlatBlockProposal>(spec.proposal_execution); }
};

// Builds a pair for which validation reports nothing, so each case's findings come only from its
// own edit. The two target hidden states are 1024 wide each, and concatenating them gives the 2048
// that the drafter's 'ctx', 'noise' and 'proj' declare. The 'fp32' on h2 passes as floating
// alongside 'float32'.
Fixture clean() {
  Fixture f;
  auto& target = f.w.components["target"];
  target.implementation = OnnxImplementation{"target.onnx"};
  target.ports.outputs["h1"] = tc("float32", {sym("batch"), sym("seq"), fix(1024)});
  target.ports.outputs["h2"] = tc("fp32", {sym("batch"), sym("seq"), fix(1024)});
  target.ports.outputs["logits"] = tc("float32", {sym("batch"), sym("seq"), sym("vocab")});
  target.ports.roles = {{"h1", PortRole::HiddenStates}, {"h2", PortRole::HiddenStates}, {"logits", PortRole::Logits}};
  auto& drafter = f.w.components["drafter"];
  drafter.implementation = OnnxImplementation{"drafter.onnx"};
  drafter.ports.inputs["ctx"] = tc("float32", {sym("batch"), sym("seq"), fix(2048)});
  drafter.ports.inputs["noise"] = tc("float32", {sym("batch"), sym("block"), fix(2048)});
  drafter.ports.inputs["masked"] = tc("bool", {sym("batch"), sym("block")});
  drafter.ports.inputs["pos"] = tc("int64", {sym("batch"), sym("total")});
  drafter.ports.inputs["mask"] = tc("int64", {sym("batch"), sym("total")});
  drafter.ports.inputs["proj"] = tc("float16", {fix(2048), sym("vocab")});
  drafter.ports.outputs["tokens"] = tc("int64", {sym("batch"), sym("block")});
  drafter.ports.outputs["probs"] = tc("float32", {sym("batch"), sym("block"), sym("vocab")});
  // Only the target is invoked, binding h1, h2 and logits. That binding is what lets the
  // conditioning sources and verifier logits count as values the graph produces; drafter outputs
  // such as 'tokens' and 'probs' stay unbound.
  f.w.steps.push_back(InvokeStep{"target", {}, {{"h1", "h1"}, {"h2", "h2"}, {"logits", "logits"}}});

  f.spec.proposer = "drafter";
  f.spec.target = "target";
  f.spec.vocabulary = IdenticalVocabulary{};
  // The input embedding and output projection must name initializers listed here. The fifth case
  // shows the check pairs component with name: 'embed' under 'drafter' is refused.
  f.spec.shared_weights = {{"target", "embed"}, {"target", "lm_head"}};
  // The block layout set below uses anchor_position 0 and first_candidate_position 1, the only
  // pair the flat block accepts according to the fourth case.
  DflashFlatBlockProposal d;
  d.version = "1";
  d.conditioning->sources = {{"target", "h1"}, {"target", "h2"}};
  d.conditioning->proposer_input = "ctx";
  // Axis 2 is the hidden axis of the batch/sequence/hidden sources; the fourth case shows any
  // other axis is reported.
  d.conditioning->combination = ConcatenateFeatures{2};
  *d.block = DFlashBlockLayout{"noise", "masked", "pos", "mask", 0, 1, 7};
  *d.outputs = DFlashOutputs{"tokens", std::string("probs"), {"target", "logits"}};
  d.shared_weights->input_embedding = TokenEmbeddingSource{"target", "embed", std::nullopt};
  d.shared_weights->output_projection = DFlashOutputProjection{"target", "lm_head", "proj"};
  // d() relies on this alternative being the one stored.
  f.spec.proposal_execution = std::move(d);
  return f;
}

// Each case edits a fresh clean fixture and lists the findings in exactly the order the validator
// emits them. That order follows the rules, not the order of the edits.
TEST(Dflash, FlatBlockRules) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    Names findings;
  };
  // In the third case target::h1 appears twice and drafter::tokens is added. That one bad source
  // yields five findings (wrong component, unbound, missing role, int64 rank 2, other geometry),
  // so each source check reports on its own.
  const Case cases[] = {
      {"clean", [](Fixture&) {}, {}},
      {"an unsupported version and a subset vocabulary; no proposer ends the checks",
       [](Fixture& f) {
         f.d().version = "2.0";
         f.spec.vocabulary = SubsetVocabulary{100};
         // With the proposer unknown, only the version and vocabulary findings are expected, so
         // the remaining checks do not run.
         f.spec.proposer = "nobody";
       },
       {"unsupported DFlash flat-block contract version '2.0'; supported versions are 1 (base) and 2 "
        "(selector_convolution_v1)",
        "DFlash requires vocabulary.kind identical because its candidate ids use the target's immutable embedding and "
        "output projection"}},
      {"a repeated source, a source from the drafter, a second width",
       [](Fixture& f) { f.d().conditioning->sources = {{"target", "h1"}, {"target", "h1"}, {"drafter", "tokens"}}; },
       {"DFlash conditioning source 1 repeats target::h1; repeated provenance silently weights one feature twice",
        "DFlash conditioning source 2 comes from 'drafter', expected target 'target'",
        "DFlash conditioning source 2 names drafter::tokens, but no workflow invocation binds that output; DFlash "
        "provenance must identify a value the graph actually produces",
        "DFlash conditioning source 2 drafter::tokens lacks the hidden_states output role; shape-compatible values are "
        "not target-hidden provenance",
        "DFlash conditioning source 2 must be floating BSH rank 3, got int64/rank 2",
        "DFlash conditioning source 2 does not share the first source's batch/sequence geometry"}},
      {"widths that do not add up, block inputs, geometry and positions",
       [](Fixture& f) {
         auto& in = f.w.components["drafter"].ports.inputs;
         // The sources still add up to 1024 + 1024 = 2048, which no longer matches 3000.
         in["ctx"].shape[2] = fix(3000);
         in["masked"].dtype = "int64";
         // 'pos' keeps 'total' while 'mask' now says 'other', so the two no longer share geometry.
         in["mask"].shape[1] = sym("other");
         f.d().block->anchor_position = 1;
         f.d().block->noise_embeddings_input = "gone";
         // Though edited last, the axis finding comes first in the expected list.
         f.d().conditioning->combination = ConcatenateFeatures{1};
       },
       {"DFlash target hidden sources must concatenate on BSH hidden axis 2",
        "DFlash conditioning sources total width 2048, but input 'ctx' declares 3000",
        "DFlash block.noise_embeddings_input 'gone' is not a declared input port",
        "DFlash block.masked_positions_input 'masked' must be bool rank 2, got int64/rank 2",
        "DFlash position ids and attention mask must share [batch, context_plus_block] geometry",
        "DFlash flat block must declare anchor_position 0 and first_candidate_position 1, got 1 and 1"}},
      {"outputs, logits from the drafter, shared weights",
       [](Fixture& f) {
         auto& out = f.w.components["drafter"].ports.outputs;
         // 'tokens' keeps 'block' on axis 1 while 'probs' now has 'proposal'.
         out["probs"].shape[1] = sym("proposal");
         // Yields two findings: the wrong component, and no invocation binding drafter::probs.
         f.d().outputs->verifier_logits = {"drafter", "probs"};
         // The initializer is still 'embed' yet is reported, because shared_weights lists 'embed'
         // only under 'target'.
         f.d().shared_weights->input_embedding.component = "drafter";
         f.d().shared_weights->output_projection.initializer = "";
         // Drops 'vocab', leaving 'proj' at rank 1.
         f.w.components["drafter"].ports.inputs["proj"].shape.pop_back();
       },
       {"DFlash candidate_tokens 'tokens' and proposal_probabilities 'probs' must share [batch, proposal] geometry",
        "DFlash verifier logits must come from target 'target', not 'drafter'",
        "DFlash verifier_logits names drafter::probs, but no workflow invocation binds that output; DFlash provenance "
        "must identify a value the graph actually produces",
        "DFlash input embedding component 'drafter' must be target 'target'",
        "DFlash input embedding initializer 'embed' must be non-empty and listed in speculative.shared_weights",
        "DFlash output projection initializer '' must be non-empty and listed in speculative.shared_weights",
        "DFlash output projection input 'proj' must be floating rank 2"}},
      {"rollback state and accepted-prefix commits",
       [](Fixture& f) {
         auto& cell = f.w.state["kv"];
         cell.contract = tc("float32", {sym("batch"), sym("seq"), fix(1024)});
         // Group 'g' gets no sequence_axis, so 'kv' counts as fixed state and its SequenceCommit
         // is refused. 'fixed' moves to group 'f', whose sequence_axis 1 makes it sequence state,
         // so its PrefixSnapshotsCommit is refused.
         cell.service_group = "g";
         f.w.state["fixed"] = cell;
         f.w.state["fixed"].service_group = "f";
         f.w.serving.emplace();
         auto& g = f.w.serving->state_service.groups["g"];
         // A port with an output alias counts as mutating, so the target mutating 'kv' must be in
         // rollback_state. The read-only 'ro' alias draws no finding.
         g.ports["target"]["kv"] = StatePortAlias{"past", std::string("present")};
         g.ports["target"]["ro"] = StatePortAlias{"x", std::nullopt, StatePortAccess::ReadOnly};
         f.w.serving->state_service.groups["f"].sequence_axis = 1;
         f.d().accepted_prefix_state["kv"] = SequenceCommit{{"target", "h1"}};
         // Axis 5 is more than one added axis on a rank-3 state allows, and group 'f' declares no
         // snapshot capability.
         f.d().accepted_prefix_state["fixed"] = PrefixSnapshotsCommit{{"target", "logits"}, 5};
         f.d().accepted_prefix_state["ghost"] = SequenceCommit{{"target", "h1"}};
         f.d().draft_private_state = {"scratch"};
         // Accepted keys kv, fixed and ghost differ from rollback fixed and ghost, so kv is also
         // reported as an omitted mutated state.
         f.spec.rollback_state = {"fixed", "ghost"};
       },
       {"DFlash accepted_prefix_state keys must equal speculative.rollback_state exactly",
        "DFlash draft-private state 'scratch' is absent from rollback_state",
        "DFlash component 'target' mutates state 'kv' in group 'g', but rollback_state omits it",
        "DFlash sequence state 'fixed' must use sequence truncation, not a second prefix-selection mechanism",
        "DFlash fixed state 'fixed' requires snapshot capability",
        "DFlash prefix snapshots for state 'fixed' must add one valid axis to state rank 3",
        "DFlash accepted_prefix_state references unknown state 'ghost'",
        "DFlash fixed state 'kv' cannot use sequence truncation; declare prefix_snapshots"}},
      {"version 1 with the selector structure still runs the selector rules",
       [](Fixture& f) {
         SelectorConvolutionV1 s;
         // top_k 8 is positive but the other width, 0, is not. 'ids' is not a declared port.
         // Naming 'probs' here while outputs already names it is reported as a competing
         // distribution.
         s.selector = DFlashSelectorContract{"tokens", "ids", std::string("probs"), 8, 0};
         // Kernel size 1 is below 2, and group_size 0 is neither positive nor a divisor of the
         // 2048 hidden width.
         s.convolution = DFlashConvolutionContract{1, 0, true};
         // The version stays '1', yet the selector rules still run after the version finding.
         f.d().structure = s;
       },
       {"DFlash version 1 is the base flat-block contract; selector/convolution semantics require exact version '2'",
        "DFlash version 2 uses selector.conditional_probabilities_output as the sole proposal distribution; "
        "outputs.proposal_probabilities would create a competing sampling authority",
        "DFlash 2 selector top_k and low-rank width must both be positive",
        "DFlash 2 candidate ids 'ids' must be int64 rank 3 with trailing top_k 8",
        "DFlash 2 convolution must have kernel_size >= 2 and explicitly read the anchor at the first candidate "
        "position",
        "DFlash 2 convolution group_size must be positive",
        "DFlash 2 convolution group_size 0 does not divide hidden width 2048"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps one case's edits out of the next.
    Fixture f = clean();
    c.edit(f);
    Findings out;
    validate_dflash_flat_block(f.spec, f.w, out);
    // On a mismatch, the actual findings print one per line.
    EXPECT_EQ(out, c.findings) << fmt::format("{}", fmt::join(out, "\n"));
  }
}

}  // namespace
}  // namespace vantro::metadata
