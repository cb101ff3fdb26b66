// The workflow pass run through the default validation services.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/metadata.hpp"
#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {
namespace {

using Names = std::vector<std::string>;

// A hard validation error fails the test and returns the single finding "(error)". Any later
// comparison then fails visibly instead of dereferencing an empty result.
Findings validate_default(const InferenceMetadata& doc) {
  auto r = validate_inference_metadata(doc, default_validation_services());
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : Findings{"(error)"};
}

// If the fixture cannot be read, the failure is recorded and a default document is returned so the
// calling test keeps running.
InferenceMetadata bare_decoder() {
  auto doc = read_inference_metadata_yaml(metadata_test::fixture("bare_decoder/inference_metadata.yaml"));
  EXPECT_TRUE(doc) << doc.error().display();
  return doc ? std::move(*doc) : InferenceMetadata{};
}

// The untouched fixture must produce no findings. Turning 'tokens' into an Events family makes the
// append step nested in the first loop report exactly one finding.
TEST(WorkflowPass, BareDecoderFixtureGoldenFindings) {
  EXPECT_EQ(validate_default(bare_decoder()), Names{});
  auto doc = bare_decoder();
  // The arrow and at() assume the fixture has a pipeline and an output named 'tokens'; at() throws
  // otherwise.
  doc.pipeline->workflow.outputs.at("tokens").family = EventsFamily{};
  EXPECT_EQ(validate_default(doc),
            (Names{"pipeline.workflow.steps[0].steps[2] selects Append for output 'tokens', but its declared family "
                   "Events does not permit that operation"}));
}

// Two problems are planted: a family that forbids append, and an invocation of a component that no
// spec declares.
TEST(WorkflowPass, LoweringFailureStopsThePassAndKeepsEarlierFindings) {
  auto doc = bare_decoder();
  doc.pipeline->workflow.outputs.at("tokens").family = EventsFamily{};
  auto& loop = std::get<LoopStep>(doc.pipeline->workflow.steps.at(0));
  // The invocation of an undeclared component is what makes lowering fail. The InvokeStep has no
  // input or output bindings.
  loop.steps.push_back(InvokeStep{"no_such_component", {}, {}});
  Findings f = validate_default(doc);
  // On a size mismatch every finding is printed, one per line, so the unexpected ones are visible.
  ASSERT_EQ(f.size(), 2u) << fmt::format("{}", fmt::join(f, "\n"));
  // The family finding comes first and survives: findings gathered before lowering are kept when
  // lowering fails.
  EXPECT_NE(f[0].find("does not permit that operation"), std::string::npos);
  // Lowering failure is reported as one final finding with a fixed prefix, not as an error result
  // from validation.
  EXPECT_TRUE(f[1].starts_with("pipeline.workflow lowering failed: ")) << f[1];
}

// Builds an input whose contract is int64 with one symbolic axis "batch" and a shared layout. A
// literal default of 0 is attached only when with_default is true, so each case sets exactly the
// fields its rule inspects.
WorkflowInput input(WorkflowInputSource source, SemanticInputRole role, bool required,
                    std::optional<std::string> present_as = std::nullopt, bool with_default = false) {
  WorkflowInput i;
  i.contract = TensorContract{"int64", {std::string("batch")}, false, SharedLayout{}, {}};
  i.source = std::move(source);
  i.role = std::move(role);
  i.required = required;
  i.present_as = std::move(present_as);
  if (with_default) i.default_value = LiteralValue{std::int64_t{0}};
  return i;
}

// Runtime roles at version "1"; media and session_id may use present_as, prompt_tokens may not.
const RuntimeRole kMedia{"1", RuntimeInputRole::Media};
const RuntimeRole kSession{"1", RuntimeInputRole::SessionId};
const RuntimeRole kPrompt{"1", RuntimeInputRole::PromptTokens};

// Each case runs check_workflow_inputs alone on a spec that holds only its inputs. Findings must
// match exactly, in order.
TEST(WorkflowPass, InputRules) {
  struct Case {
    const char* name;
    std::map<std::string, WorkflowInput> inputs;
    Names findings;
  };
  // Case 1: only 'b' is reported, because 'a' claims has_image first. Case 2: 'a' is reported even
  // though it sorts before 'x', so input names already occupy the initial value set before any
  // predicate is checked. Case 3: a whitespace-only predicate counts as empty. Case 4 reports
  // three findings in a fixed order: required, then literal default, then source.
  const Case cases[] = {
      {"media with a fresh predicate; a second naming it collides",
       {{"a", input(RequestSource{}, kMedia, false, "has_image")}, {"b", input(RequestSource{}, kMedia, false, "has_image")}},
       {"workflow input 'b' present_as value 'has_image' collides with another initial SSA value"}},
      {"a predicate equal to an input name, earlier in name order",
       {{"a", input(ApplicationSource{"a"}, OpaqueRole{}, false, "x")}, {"x", input(ApplicationSource{"x"}, OpaqueRole{}, true)}},
       {"workflow input 'a' present_as value 'x' collides with another initial SSA value"}},
      {"blank predicate",
       {{"a", input(ApplicationSource{"a"}, OpaqueRole{}, false, "  ")}},
       {"workflow input 'a' has an empty present_as value"}},
      {"required literal with a default and a predicate",
       {{"a", input(LiteralSource{}, OpaqueRole{}, true, "p", true)}},
       {"workflow input 'a' uses present_as but is required; presence predicates are only valid for optional inputs",
        "workflow input 'a' cannot combine present_as with a literal default",
        "workflow input 'a' can use present_as only with request or application sources"}},
      {"session id may use a predicate; prompt tokens may not",
       {{"a", input(RequestSource{}, kSession, false, "p")}, {"b", input(RequestSource{}, kPrompt, false, "q")}},
       {"workflow request input 'b' can use present_as only with media, constraint, or session_id roles whose absence "
        "is observable"}},
      {"opaque request input, optional without default",
       {{"a", input(RequestSource{}, OpaqueRole{}, false)}},
       {"workflow request input 'a' must declare one versioned runtime role",
        "workflow input 'a' cannot be optional without a literal default or present_as predicate"}},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSpecWire w;
    // The case maps are std::map, so inputs are stored in name order. The collision cases depend
    // on that order.
    w.inputs = c.inputs;
    Findings out;
    check_workflow_inputs(w, out);
    EXPECT_EQ(out, c.findings);
  }
}

TEST(WorkflowPass, OutputAndFamilyRules) {
  // Minimal output: only its role and a rank-1 contract over axis "n" are set.
  auto output = [](WorkflowOutputRole role, std::string dtype) {
    WorkflowOutputWire o;
    o.role = role;
    o.contract = TensorContract{std::move(dtype), {std::string("n")}, false, SharedLayout{}, {}};
    return o;
  };
  // A valid mono 24000 Hz WAV audio output at the given stage. Each case then changes one thing,
  // so any finding comes from that change.
  auto wav = [&](OutputStage stage, std::string dtype) {
    auto o = output(WorkflowOutputRole::Audio, std::move(dtype));
    o.stage = stage;
    o.media = MediaOutputContract{MediaContainer::Wav};
    o.media->sample_rate_hz = 24000;
    o.media->channels = 1;
    return o;
  };
  struct Case {
    const char* name;
    WorkflowOutputWire o;
    Names findings;
  };
  // A tensor role with an empty media contract gives three findings. The sample-rate and channel
  // checks run even when the role is not audio.
  auto bare_media = output(WorkflowOutputRole::Tensor, "float32");
  bare_media.media = MediaOutputContract{};
  auto text_range = output(WorkflowOutputRole::Text, "uint8");
  text_range.value_range = PixelValueRange::ZeroToOne;
  // A rate of 0 is present but invalid, which is a different finding from a rate that is not
  // declared.
  auto zero_rate = wav(OutputStage::PreAdapter, "float32");
  zero_rate.media->sample_rate_hz = 0;
  // bf16 is accepted as floating point for a pre-adapter WAV source. Post-adapter WAV requires
  // uint8, so float32 is rejected.
  const Case cases[] = {
      {"image without value range", output(WorkflowOutputRole::Image, "float32"),
       {"workflow image output 'o' must declare value_range"}},
      {"text with value range", text_range, {"workflow non-image output 'o' cannot declare image value_range"}},
      {"tensor with an empty media contract", bare_media,
       {"workflow output 'o' declares a media contract but its role is not audio",
        "workflow output 'o' audio media contract must declare sample_rate_hz",
        "workflow output 'o' audio media contract must declare channels"}},
      {"pre-adapter wav int16", wav(OutputStage::PreAdapter, "int16"),
       {"workflow output 'o' is a pre-adapter WAV source but its contract dtype is not floating point"}},
      {"pre-adapter wav bf16", wav(OutputStage::PreAdapter, "bf16"), {}},
      {"post-adapter wav float32", wav(OutputStage::PostAdapter, "float32"),
       {"workflow output 'o' is a post-adapter WAV but its contract dtype is not uint8"}},
      {"zero sample rate", zero_rate, {"workflow output 'o' media.sample_rate_hz must be greater than zero"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSpecWire w;
    // Every message names the output 'o', the only key used here.
    w.outputs["o"] = c.o;
    Findings out;
    check_workflow_outputs(w, out);
    EXPECT_EQ(out, c.findings);
  }

  // f1 is produced only under provisional publication; it requires revisions version "1" on each
  // affected output.
  const std::string f1 =
      "pipeline.workflow.publication_mode is provisional_revisions, but output 'o' has family Revisions { version: "
      "\"2\" }; provisional publication requires every affected output to declare `family: { kind: revisions, "
      "version: \"1\" }` so its transaction can be reconciled without inventing inverse operations";
  const std::string f2 =
      "pipeline.workflow.outputs.o.family.version is '2', but this runtime implements typed revision protocol version "
      "'1'; declare the exact supported version rather than relying on a compatible-looking revision";
  // A revisions family at version "2", flagged as explicitly written, gets the protocol-version
  // finding whatever the publication mode.
  WorkflowSpecWire w;
  w.outputs["o"] = output(WorkflowOutputRole::Tokens, "int64");
  w.outputs["o"].family = RevisionsFamily{"2"};
  w.outputs["o"].family_written = true;
  Findings commit_only;
  check_output_families(w, commit_only);
  EXPECT_EQ(commit_only, Names{f2});
  // With provisional mode, f1 is added ahead of f2 for the same output.
  w.publication_mode = WorkflowPublicationMode::ProvisionalRevisions;
  Findings provisional;
  check_output_families(w, provisional);
  EXPECT_EQ(provisional, (Names{f1, f2}));
}

TEST(WorkflowPass, ComponentRules) {
  const TensorContract t{"int64", {std::string("n")}, false, SharedLayout{}, {}};
  // Bare ONNX component with artifact "m.onnx", no ports and no contract.
  auto onnx = [] {
    WorkflowComponent c;
    c.implementation = OnnxImplementation{"m.onnx"};
    return c;
  };
  // Adapter whose implementation and contract share the same ABI name at version "1". The "action"
  // parameter is set only when one is given.
  auto adapter = [&](std::string abi, std::optional<std::string> action, StringMap bindings) {
    WorkflowComponent c;
    c.implementation = AdapterImplementation{abi, "1", std::nullopt};
    ComponentContract k{abi, "1", EquivalenceClass::Semantic, std::move(bindings), {}};
    if (action) k.parameters["action"] = *action;
    c.contract = std::move(k);
    return c;
  };
  struct Case {
    const char* name;
    std::string component;
    WorkflowComponent c;
    Names findings;
  };
  // Declares a port 'x' but binds contract role 'r' to port 'missing', which does not exist.
  auto with_input = onnx();
  with_input.ports.inputs["x"] = t;
  with_input.contract = ComponentContract{"a.b", "1", EquivalenceClass::Semantic, {{"r", "missing"}}, {}};
  // Same dangling binding with no declared ports; the binding check is skipped, so this case
  // expects nothing.
  auto portless = with_input;
  portless.ports.inputs.clear();
  // Grammar-guidance lookahead bound only to 'state', and 's' is declared as an output port. This
  // gives one finding per absent required binding, plus the wrong-direction one.
  auto lookahead = adapter("vantro.grammar-guidance", "lookahead", {{"state", "s"}});
  lookahead.ports.outputs["s"] = t;
  // A binding implementation marked application-overridable, with no contract, fails both
  // overridable rules.
  auto overridable = WorkflowComponent{};
  overridable.implementation = BindingImplementation{};
  overridable.application_overridable = true;
  // A whitespace-only artifact path counts as empty.
  auto empty_artifact = onnx();
  empty_artifact.implementation = OnnxImplementation{" "};
  // The spec has no manifest pins, so every adapter component gets this unpinned-ABI finding
  // first.
  const std::string abi_unpinned =
      "workflow component 'c' requires adapter ABI vantro.telemetry@1, but the manifest does not pin that exact version";
  // Names containing a dot, and whitespace-only names, are invalid. For grammar-guidance the
  // absent bindings are reported in a fixed order (tokens through forced_length), and the
  // port-direction finding comes last.
  const Case cases[] = {
      {"dotted name", "dec.main", onnx(), {"workflow component name is invalid: 'dec.main'"}},
      {"blank name", "  ", onnx(), {"workflow component name is invalid: '  '"}},
      {"blank artifact", "c", empty_artifact, {"workflow component 'c' has an empty ONNX artifact"}},
      {"binding to an unknown port", "c", with_input,
       {"workflow component 'c' contract binding 'r' references unknown port 'missing'"}},
      {"no declared ports skips the binding check", "c", portless, {}},
      {"telemetry without action, unpinned", "c", adapter("vantro.telemetry", std::nullopt, {}),
       {abi_unpinned, "workflow adapter component 'c' has unsupported action None for contract vantro.telemetry@1"}},
      {"lookahead bound only to state, on an output port", "c", lookahead,
       {"workflow component 'c' requires adapter ABI vantro.grammar-guidance@1, but the manifest does not pin that "
        "exact version",
        "workflow adapter component 'c' contract vantro.grammar-guidance@1 is missing required binding 'tokens'",
        "workflow adapter component 'c' contract vantro.grammar-guidance@1 is missing required binding 'valid_length'",
        "workflow adapter component 'c' contract vantro.grammar-guidance@1 is missing required binding "
        "'transition_table'",
        "workflow adapter component 'c' contract vantro.grammar-guidance@1 is missing required binding 'next_state'",
        "workflow adapter component 'c' contract vantro.grammar-guidance@1 is missing required binding "
        "'consumed_length'",
        "workflow adapter component 'c' contract vantro.grammar-guidance@1 is missing required binding 'logits_mask'",
        "workflow adapter component 'c' contract vantro.grammar-guidance@1 is missing required binding "
        "'forced_tokens'",
        "workflow adapter component 'c' contract vantro.grammar-guidance@1 is missing required binding "
        "'forced_length'",
        "workflow adapter component 'c' contract role 'state' must bind an input port"}},
      {"overridable binding without contract", "c", overridable,
       {"workflow component 'c' is application-overridable but has no versioned contract",
        "workflow component 'c' is application-overridable but is not an ONNX component"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSpecWire w;
    // The case supplies the component name, so invalid names reach the check as map keys.
    w.components[c.component] = c.c;
    Findings out;
    check_workflow_components(w, out);
    EXPECT_EQ(out, c.findings);
  }
}

TEST(WorkflowPass, TokenContextRules) {
  // The contract helper defaults to request_aligned rows on axis 0, matching the embeddings
  // contract unless a case overrides it.
  auto contract = [](std::string dtype, std::vector<TensorDimension> shape, BatchLayout layout = RequestAligned{0}) {
    return TensorContract{std::move(dtype), std::move(shape), false, std::move(layout), {}};
  };
  const std::vector<TensorDimension> bsh{std::string("batch"), std::string("seq"), std::string("hidden")};
  // A token-context@1 ONNX component. Its float32 [batch, seq, hidden] embeddings and its ids
  // companion are tagged by port role, so no port name is relied on.
  auto component = [&](TensorContract tid) {
    WorkflowComponent c;
    c.implementation = OnnxImplementation{"m.onnx"};
    c.contract = ComponentContract{"vantro.token-context", "1", EquivalenceClass::Semantic, {}, {}};
    c.ports.inputs["emb"] = contract("float32", bsh);
    c.ports.inputs["ids"] = std::move(tid);
    c.ports.roles = {{"emb", PortRole::InputsEmbeds}, {"ids", PortRole::TokenIds}};
    return c;
  };
  const std::string prefix = "workflow token-context component 'c' ";
  // An adapter at contract version 2 with no ports or roles trips the ABI-pin, version, ONNX-only,
  // inputs_embeds-count and contract/ABI-mismatch rules, in that order.
  auto v2_adapter = WorkflowComponent{};
  v2_adapter.implementation = AdapterImplementation{"x", "1", std::nullopt};
  v2_adapter.contract = ComponentContract{"vantro.token-context", "2", EquivalenceClass::Semantic, {}, {}};
  // The ids port pads "seq" with companion "lengths" while the embeddings port declares no
  // padding, so only the padding rule fires.
  auto padded = component(contract("int64", {std::string("batch"), std::string("seq")}));
  padded.ports.inputs["ids"].padding.push_back(PaddedDimension{"seq", "lengths"});
  struct Case {
    const char* name;
    WorkflowComponent c;
    Names findings;
  };
  // A matching companion has integer ids whose shape [batch, seq] equals the embeddings shape
  // without its trailing hidden axis. Rank 1 against rank 3 reports both rank and geometry. The
  // message prints only the layout kind, so axis 1 against axis 0 reads as request_aligned on both
  // sides.
  const Case cases[] = {
      {"matching companion", component(contract("int64", {std::string("batch"), std::string("seq")})), {}},
      {"unsupported version on an adapter, no roles", v2_adapter,
       {"workflow component 'c' requires adapter ABI x@1, but the manifest does not pin that exact version",
        prefix + "declares unsupported contract vantro.token-context@2; supported graph ABI is vantro.token-context@1",
        prefix + "must be an ONNX component; its learned lookup and history update must be declared by ordinary graph "
                 "ports and state groups, not recovered from an opaque implementation",
        prefix + "must declare exactly one inputs_embeds input role; found 0. The embedded sequence is the "
                 "feature-injection path and cannot be guessed from a port name",
        "workflow adapter component 'c' contract vantro.token-context@2 must match its ABI x@1"}},
      {"rank mismatch gives rank and geometry", component(contract("int64", {std::string("batch")})),
       {prefix + "token_ids companion has rank 1, but inputs_embeds has rank 3; token ids must match every embedding "
                 "axis except the trailing feature axis",
        prefix + "token_ids companion geometry does not match the inputs_embeds prefix; bind the original token rows "
                 "and sequence positions, not a reconstructed or differently packed token tensor"}},
      {"float ids and another row axis",
       component(contract("float32", {std::string("batch"), std::string("seq")}, RequestAligned{1})),
       {prefix + "token_ids companion has dtype 'float32'; token ids must use an integer dtype",
        prefix + "token_ids companion uses request_aligned batching while inputs_embeds uses request_aligned; both "
                 "must follow the same row compaction and release mapping"}},
      {"padding differs", padded,
       {prefix + "token_ids companion padding does not match inputs_embeds; both must use the same valid-length "
                 "companions so token history never absorbs padded positions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSpecWire w;
    w.components["c"] = c.c;
    Findings out;
    check_workflow_components(w, out);
    EXPECT_EQ(out, c.findings);
  }
}

TEST(WorkflowPass, ComponentInvocationsInVisitOrder) {
  // Each invocation binds output 'out' to a distinct value, so the returned output maps show which
  // invocations were found and in what order.
  auto invoke = [](std::string component, std::string value) {
    return WorkflowNode{InvokeNode{std::move(component), {}, {{"out", std::move(value)}}, {}}};
  };
  BranchNode branch;
  // Case "b" is inserted before "a", yet "a" is expected first, so branch cases are visited in key
  // order. The 'other' invocation inside case "a" is skipped.
  branch.cases.emplace("b", SequenceNode{{invoke("a", "case_b")}});
  branch.cases.emplace("a", SequenceNode{{invoke("other", "skip"), invoke("a", "case_a")}});
  branch.default_node = Box<WorkflowNode>(invoke("a", "default"));
  LoopNode loop;
  // Expected order is "first", "setup", "case_a", "case_b", "default": sequence order, loop setup
  // before body, branch cases before the default. The EmitNode contributes nothing.
  loop.setup = Box<WorkflowNode>(WorkflowNode{SequenceNode{{invoke("a", "setup")}}});
  loop.body = Box<WorkflowNode>(WorkflowNode{SequenceNode{{WorkflowNode{std::move(branch)}, WorkflowNode{EmitNode{}}}}});
  const WorkflowNode root{SequenceNode{{invoke("a", "first"), WorkflowNode{std::move(loop)}}}};
  Names values;
  for (const auto& outputs : find_component_invocations(root, "a")) values.push_back(outputs.at("out"));
  EXPECT_EQ(values, (Names{"first", "setup", "case_a", "case_b", "default"}));
  // A component name that is never invoked yields an empty result rather than an error.
  EXPECT_TRUE(find_component_invocations(root, "missing").empty());
}

TEST(WorkflowPass, StateCellAndOwnershipRules) {
  // Every cell is float32 [batch, seq] with request_aligned rows on axis 0. Non-workflow
  // management gets an invocation release boundary, so the ownership rule stays quiet unless a
  // case changes it.
  auto cell = [](StateManagement m = StateManagement::Workflow) {
    WorkflowStateCell c;
    c.contract = TensorContract{"float32", {std::string("batch"), std::string("seq")}, false, RequestAligned{0}, {}};
    c.management = m;
    if (m != StateManagement::Workflow) c.release_boundary = StateReleaseBoundary::Invocation;
    return c;
  };
  // accepted_len is "accepted", and group 'kv' has an optional sequence axis, so the recurrence
  // cases can agree or disagree with it.
  auto serving = [](std::optional<std::uint64_t> sequence_axis) {
    ServingServiceContract s;
    s.accepted_len = "accepted";
    s.state_service.groups["kv"].sequence_axis = sequence_axis;
    return s;
  };
  struct Case {
    const char* name;
    WorkflowStateCell c;
    std::optional<ServingServiceContract> serving;
    Names findings;
  };
  // Session lease settings on a cell left at its default invocation scope give four findings: the
  // scope finding first, then each unsupported lease option.
  auto leased = cell();
  leased.session = SessionLeaseContract{SessionMutationPolicy::CopyOnWrite, 60, true, std::nullopt};
  // Axis 2 on a rank-2 contract is outside the valid range 0..1.
  auto off_rank = cell();
  off_rank.recurrence = BoundedShape{2, "cap"};
  // A runtime-managed cell bound to group 'kv', with its recurrence and layout chosen per case.
  auto grouped = [&](ShapeRecurrence r, BatchLayout layout = RequestAligned{0}) {
    auto c = cell(StateManagement::Runtime);
    c.service_group = "kv";
    c.recurrence = std::move(r);
    c.contract.batch_layout = std::move(layout);
    return c;
  };
  // A workflow-managed cell in a group, which only the ownership check rejects.
  auto workflow_grouped = cell();
  workflow_grouped.service_group = "kv";
  // Clearing the boundary the helper set leaves an external cell with nothing to free it.
  auto external = cell(StateManagement::External);
  external.release_boundary.reset();
  auto session_release = cell(StateManagement::Runtime);
  session_release.release_boundary = StateReleaseBoundary::Session;
  auto workflow_release = cell();
  workflow_release.release_boundary = StateReleaseBoundary::Invocation;
  // In the consistent-group case the cell grows on axis 1 by "accepted". That equals both the
  // group's sequence_axis 1 and serving.accepted_len, so no finding is produced. Any single
  // mismatch, such as growth by "step", is reported.
  const Case cases[] = {
      {"lease on an invocation cell", leased, std::nullopt,
       {"workflow state 's' has session lease settings but invocation scope",
        "workflow state 's' requests copy-on-write session mutation, which this runtime does not support",
        "workflow state 's' declares session TTL, which this runtime does not yet enforce",
        "workflow state 's' requests optimistic metadata versioning, which this runtime does not support"}},
      {"recurrence axis outside rank", off_rank, std::nullopt, {"workflow state 's' varies on axis 2, outside rank 2"}},
      {"unknown group", grouped(InvariantShape{}), std::nullopt,
       {"workflow state 's' binds unknown state service group 'kv'"}},
      {"group axis out of rank and disagreeing", grouped(BoundedShape{1, "cap"}), serving(3),
       {"state service group 'kv' sequence_axis 3 is outside state 's' rank 2",
        "workflow state 's' recurrence axis Some(1) disagrees with state service group 'kv' sequence_axis 3"}},
      {"group without sequence axis, shared rows, growing by another value",
       grouped(GrowingShape{1, "step", "cap"}, SharedLayout{}), serving(std::nullopt),
       {"workflow state 's' varies along axis Some(1), but state service group 'kv' declares no sequence_axis",
        "workflow state 's' binds state service group 'kv' but its contract does not declare a request_aligned "
        "batch_layout; compaction would be underivable",
        "state service state 's' grows by 'step', but serving.accepted_len does not bind that per-row value"}},
      {"consistent group", grouped(GrowingShape{1, "accepted", "cap"}), serving(1), {}},
      {"workflow-owned cell in a group", workflow_grouped, serving(std::nullopt),
       {"pipeline.workflow.state.s binds a state service group but is not declared management: runtime; the group is "
        "the runtime's storage"}},
      {"external without release boundary", external, std::nullopt,
       {"pipeline.workflow.state.s is external but declares no release_boundary; externally owned state has no SSA "
        "liveness to free it"}},
      {"workflow-owned with a release boundary", workflow_release, std::nullopt,
       {"pipeline.workflow.state.s declares a release_boundary but is workflow-owned; workflow state is freed by SSA "
        "liveness"}},
      {"session release on an invocation cell", session_release, std::nullopt,
       {"pipeline.workflow.state.s releases at a session boundary but is not session-scoped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSpecWire w;
    w.state["s"] = c.c;
    w.serving = c.serving;
    Findings out;
    // Both checks append to the same list, so cell findings always precede ownership findings.
    check_state_cells(w, out);
    check_state_ownership(w, out);
    EXPECT_EQ(out, c.findings);
  }

  // Runtime-owned state published as an output needs a checkpoint on its group.
  WorkflowSpecWire w;
  // An output named like the state cell counts as publishing it. Here there is no serving
  // contract, so no group can supply a checkpoint adapter.
  w.state["s"] = cell(StateManagement::Runtime);
  w.outputs["s"] = WorkflowOutputWire{};
  Findings out;
  check_state_ownership(w, out);
  EXPECT_EQ(out, Names{"pipeline.workflow.state.s is published as a package output but its state group declares no "
                       "checkpoint adapter; runtime-owned state is private and leaves the process portably only through "
                       "a versioned checkpoint"});
}

TEST(WorkflowPass, SessionContinuationRules) {
  // The baseline conversation is clean. It is a session-scoped, runtime-managed int64 [batch, seq]
  // cell that grows at most to 'cap' along axis 1, its final axis, and continues from input
  // 'prompt' to output 'tokens'. Each case edits one part of this.
  auto conversation = [] {
    WorkflowSpecWire w;
    WorkflowStateCell c;
    c.contract = TensorContract{"int64", {std::string("batch"), std::string("seq")}, false, RequestAligned{0}, {}};
    c.scope = WorkflowStateScope::Session;
    c.management = StateManagement::Runtime;
    c.release_boundary = StateReleaseBoundary::Session;
    c.recurrence = BoundedShape{1, "cap"};
    c.session = SessionLeaseContract{};
    c.session->continuation = PromptPrefix{"prompt", "tokens"};
    w.state["s"] = c;
    w.inputs["prompt"] = input(RequestSource{}, kPrompt, true);
    // The push_back gives the prompt the shape [batch, seq], rank 2, matching the cell.
    w.inputs["prompt"].contract.shape.push_back(std::string("seq"));
    w.inputs["cap"] = input(RequestSource{}, RuntimeRole{"1", RuntimeInputRole::MaxIterations}, true);
    // An empty shape makes the bound a scalar.
    w.inputs["cap"].contract.shape = {};
    w.outputs["tokens"].contract = c.contract;
    return w;
  };
  const std::string at = "pipeline.workflow.state.s";
  struct Case {
    const char* name;
    // A captureless function pointer, so each case's edit is a plain lambda with no captured
    // state.
    void (*edit)(WorkflowSpecWire&);
    Names findings;
  };
  // The rank-2 cell accumulates on axis 1, so recurrence on axis 0 is rejected. Unknown names are
  // reported for the bound, the prompt and the output separately.
  const Case cases[] = {
      {"a well-formed conversation", [](WorkflowSpecWire&) {}, {}},
      {"continuation on an invocation cell",
       [](WorkflowSpecWire& w) { w.state["s"].scope = WorkflowStateScope::Invocation; },
       {at + " declares a session continuation but is not session-scoped"}},
      {"advisory, workflow-owned, invocation release, invariant",
       [](WorkflowSpecWire& w) {
         auto& c = w.state["s"];
         c.state_class = WorkflowStateClass::Advisory;
         c.management = StateManagement::Workflow;
         c.release_boundary.reset();
         c.recurrence = InvariantShape{};
       },
       {at + " continues a conversation and must be class: semantic; advisory state may be dropped, and a dropped "
             "conversation is a wrong answer rather than a slower one",
        at + " continues a conversation across invocations, so its storage is the runtime's and it must declare "
             "management: runtime",
        at + " continues a conversation and must declare release_boundary: session; a conversation released at the "
             "invocation it was created in is not one",
        at + " continues a conversation but declares recurrence invariant; a conversation grows with every turn"}},
      {"wrong axis, unknown bound, unknown prompt and output",
       [](WorkflowSpecWire& w) {
         w.state["s"].recurrence = GrowingShape{0, "n", "missing"};
         w.state["s"].session->continuation = PromptPrefix{"nope", "none"};
       },
       {at + " continues a conversation along axis 0, but tokens accumulate on the final axis of a rank-2 contract",
        at + ".recurrence.max names 'missing', which is not a declared workflow input; a conversation's bound has to "
             "be readable before the turn that would exceed it runs",
        at + ".session.continuation.prompt_input names 'nope', which is not a declared workflow input",
        at + ".session.continuation.tokens_output names 'none', which is not a declared workflow output"}},
      {"optional bound without default, mismatched prompt and output",
       [](WorkflowSpecWire& w) {
         // Making 'cap' optional without a default means a request could omit the bound.
         w.inputs["cap"].required = false;
         w.inputs["prompt"].role = OpaqueRole{};
         // The prompt keeps rank 2 but changes dtype to int32. The message reports both dtype and
         // rank, even though only the dtype differs.
         w.inputs["prompt"].contract.dtype = "int32";
         w.outputs["tokens"].role = WorkflowOutputRole::Text;
         w.outputs["tokens"].contract.dtype = "uint8";
       },
       {at + ".recurrence.max names optional input 'cap', which declares no default; a bound a request may omit is "
             "not a bound",
        at + ".session.continuation.prompt_input 'prompt' does not carry the prompt_tokens runtime role, so prefixing "
             "it would change an input whose meaning this document never stated",
        at + ".session.continuation.prompt_input 'prompt' has contract \"int32\"/rank 2 but the cell holds "
             "\"int64\"/rank 2; a prefix must be the same kind of tensor as what it prefixes",
        at + ".session.continuation.tokens_output 'tokens' does not carry the tokens output role, so what it "
             "publishes is not what a conversation accumulates",
        at + ".session.continuation.tokens_output 'tokens' publishes \"uint8\" but the cell holds \"int64\""}},
      {"unknown session group",
       [](WorkflowSpecWire& w) {
         // Dropping the continuation leaves only the group binding, so only the group rule
         // applies.
         w.state["s"].session->continuation.reset();
         w.state["s"].service_group = "kv";
       },
       {at + " is session-scoped and binds state service group 'kv', which "
             "pipeline.workflow.serving.state_service.groups does not declare"}},
      {"group-carried cell: no output port, no reader, a step-defined value",
       [](WorkflowSpecWire& w) {
         w.state["s"].session->continuation.reset();
         w.state["s"].service_group = "kv";
         // emplace creates the serving contract. Alias 'a' declares no output port, and no step
         // invokes 'a' with 'past'. Alias 'b' is fed 'made', which step 'c' produces in the same
         // pass. Each fault gives one finding.
         auto& ports = w.serving.emplace().state_service.groups["kv"].ports;
         ports["a"]["s"] = StatePortAlias{"past", std::nullopt};
         ports["b"]["s"] = StatePortAlias{"past", std::string("present")};
         w.steps.push_back(InvokeStep{"c", {}, {{"out", "made"}}});
         w.steps.push_back(InvokeStep{"b", {{"past", "made"}}, {}});
       },
       {at + " is carried only by state service group 'kv', but an alias for it declares no output port; the lease "
             "could be read and never advanced, so every turn would replay the first",
        at + " is carried only by state service group 'kv', whose alias reads component 'a' port 'past', but no step "
             "invokes that component binding that port; the lease would have no reader",
        at + " is carried only by state service group 'kv', but the value 'made' its alias reads is produced by a step "
             "in the same pass, which would overwrite the lease; bind the port to a workflow input, or carry the cell "
             "in the loop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy of the baseline, so edits never leak between cases.
    WorkflowSpecWire w = conversation();
    c.edit(w);
    Findings out;
    check_session_continuation(w, out);
    EXPECT_EQ(out, c.findings);
  }
}

// Minimal decoder ABI that names only the token, attention-mask and logits ports; cases add KV or
// static-cache ports.
DecoderAbi base_abi() {
  DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.attention_mask_input = "attention_mask";
  abi.logits_output = "logits";
  return abi;
}

// Workflows authored from each ABI variant must pass full default validation with zero findings.
TEST(WorkflowPass, AuthoredDecoderWorkflowsAreClean) {
  struct Case {
    const char* name;
    void (*edit)(DecoderAbi&);
  };
  const Case cases[] = {
      {"no kv", [](DecoderAbi&) {}},
      {"kv",
       [](DecoderAbi& a) {
         // Two layers, with a key and a value for each, on both the input side and the output
         // side.
         a.kv_inputs = Names{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key",
                             "past_key_values.1.value"};
         a.kv_outputs = Names{"present.0.key", "present.0.value", "present.1.key", "present.1.value"};
       }},
      {"static cache",
       [](DecoderAbi& a) {
         // A static cache with a sequence-major layout and required aliasing. It names the write
         // index and length inputs plus paired key and value ports per layer.
         a.kv_layout = KvNamedLayout::SeqMajorBsnh;
         a.aliasing = StateAliasing::Required;
         a.static_cache =
             StaticCacheIoSpec{"write_idx", "kv_len", {"k0", "k1"}, {"v0", "v1"}, {"ko0", "ko1"}, {"vo0", "vo1"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderAbi abi = base_abi();
    c.edit(abi);
    DecoderAuthoringContext ctx;
    // Authoring needs a maximum length; 128 is used here.
    ctx.max_length = 128;
    auto w = author_decoder_workflow(abi, "model.onnx", ctx);
    ASSERT_TRUE(w) << w.error().text();
    InferenceMetadata doc;
    doc.schema_version = "v1.8";
    // Each emplace creates one optional level (package, tokenizer, special tokens) so an EOS id of
    // 2 can be set. The schema version is set on the line above.
    doc.package.emplace().tokenizer.emplace().special_tokens.emplace().eos_token_id = {2};
    doc.pipeline.emplace().workflow = std::move(*w);
    EXPECT_EQ(validate_default(doc), Names{});
  }
}

}  // namespace
}  // namespace vantro::metadata
