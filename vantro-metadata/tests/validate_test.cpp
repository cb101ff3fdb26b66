// Semantic validation: one mutation of the bare decoder per rule, each with its exact ordered
// findings; the order across validators; lowering failures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "test_support.hpp"
#include "vantro/metadata/load.hpp"
#include "vantro/metadata/validate.hpp"

using namespace vantro::metadata;

namespace {

// Every case starts from a fresh copy of this fixture. If loading fails, the error is recorded and
// an empty record is returned, so the comparisons that follow fail instead of dereferencing
// nothing.
InferenceMetadata bare_decoder() {
  auto doc = read_inference_metadata_yaml(metadata_test::fixture("bare_decoder/inference_metadata.yaml"));
  EXPECT_TRUE(doc) << doc.error().display();
  return doc ? std::move(*doc) : InferenceMetadata{};
}

// The outer result fails only when validation itself cannot run. That case is mapped to the single
// finding "(error)", so it shows up as an unequal list in `EXPECT_EQ` rather than as a crash.
Findings validate(const InferenceMetadata& doc, const ValidationServices& services = {}) {
  auto r = validate_inference_metadata(doc, services);
  EXPECT_TRUE(r);
  return r ? *r : Findings{"(error)"};
}

// Requires `d.pipeline` to be engaged; only call it on documents that still have a workflow.
WorkflowSpecWire& workflow(InferenceMetadata& d) { return d.pipeline->workflow; }

// Builds an adapter with one rank-1 uint8 input "encoded" of shape {n}, and a float32 output
// "pixels" of shape {b, 3} matching `kPixels`. The version defaults to "1", since the
// preprocessing rules count only `@1` adapters.
WorkflowComponent adapter(std::string abi, std::string version = "1") {
  WorkflowComponent c;
  c.implementation = AdapterImplementation{std::move(abi), std::move(version), std::nullopt};
  c.ports.inputs["encoded"] = TensorContract{"uint8", {std::string("n")}, false, SharedLayout{}, {}};
  c.ports.outputs["pixels"] = TensorContract{"float32", {std::string("b"), std::uint64_t{3}}, false, SharedLayout{}, {}};
  return c;
}

// Fills in the fields every image output shares (float32 dtype, `pixel_values` content) so each
// case changes only what it tests; the contract may be left empty to test that rule.
VisionOutputBinding image_output(std::string name, std::optional<TensorContract> contract) {
  VisionOutputBinding o;
  o.name = std::move(name);
  o.dtype = "float32";
  o.content = "pixel_values";
  o.contract = std::move(contract);
  return o;
}

// A speculative contract that holds against the bare decoder (it proposes for itself).
SpeculativeContract& speculate(InferenceMetadata& d) {
  auto& s = d.speculative.emplace();
  s.identity = "vantro.speculative";
  s.version = "1";
  // Proposer and target are the same component, and verification reads its "logits" output. No
  // proposal execution is set here, so cases add the one they test.
  s.proposer = s.target = "decoder";
  s.verification.target_output = {"decoder", "logits"};
  s.verification.accepted_path = RuntimeAcceptedPath{"accepted"};
  return s;
}

// Identical to the adapter's "pixels" port contract, so an image output declared with it is
// compatible with the port it binds to.
const TensorContract kPixels{"float32", {std::string("b"), std::uint64_t{3}}, false, SharedLayout{}, {}};

// Several v1.5 refusals differ only in the location and the authored version, so the shared text
// is built here.
std::string v15_refusal(std::string_view loc, std::string_view authored) {
  return fmt::format(
      "{} is not legal in authored schema version {}; workflow output families, logical streams, and typed revision "
      "operations require minimum schema version v1.5. Remove the v1.5-only declaration to retain legacy output "
      "semantics, or migrate/re-emit the package with `schema_version: \"v1.5\"` and explicit output families",
      loc, authored);
}

const std::string kM1 =
    "package.tool_protocol.identity must name one exact non-empty protocol identity; omit tool_protocol when the "
    "package does not support tools";
const std::string kM2 =
    "package.tool_protocol.version must name one exact non-empty protocol version; specify the version whose "
    "rendering and envelope semantics the package uses";
// The stop-semantics finding for speculative packages. It fires when speculation is declared but
// no component carries a termination-predicate or token-policy contract; the bare decoder's
// `token_policy` component normally supplies one.
const std::string kT5 =
    "a speculative autoregressive package must declare a component implementing `vantro.termination-predicate` or "
    "`vantro.token-policy`; this may be a portable ONNX policy graph or an explicit runtime binding, but the "
    "speculative descriptor alone does not state stop semantics";

}  // namespace

// The unmodified fixture has no findings, and two runs give equal lists, so findings depend only
// on the document and services.
TEST(Validate, BareDecoderIsClean) {
  auto doc = bare_decoder();
  EXPECT_EQ(validate(doc), Findings{});
  EXPECT_EQ(validate(doc), validate(doc));
}

// Each case mutates a fresh bare decoder and expects the exact ordered list. Blank-only protocol
// names (including U+3000) are refused, while padded ones pass. In `{2, 7, 2, 2}`, each extra 2
// gives its own identical finding.
TEST(Validate, PackageRules) {
  struct Case {
    const char* name;
    std::function<void(InferenceMetadata&)> mutate;
    Findings expected;
  };
  const Case cases[] = {
      {"tool protocol blank identity, empty version",
       [](auto& d) { d.package->tool_protocol = ToolProtocolDeclaration{" \t\u3000", ""}; },
       {kM1, kM2}},
      {"tool protocol with blanks around a name", [](auto& d) { d.package->tool_protocol = ToolProtocolDeclaration{" a ", "1"}; },
       {}},
      {"version above the newest", [](auto& d) { d.schema_version = "v1.9"; },
       {"this package declares inference-metadata schema version v1.9, and this build reads up to v1.8"}},
      {"unreadable version", [](auto& d) { d.schema_version = "V1.8"; },
       {"schema_version 'V1.8' is not a version this reader can compare. Write it as 'v<major>.<minor>' — 'v1.8' is "
        "the newest this build reads — or leave it out to mean 'v1.0'"}},
      {"absent version: publication mode, special tokens and tool protocol gated",
       [](auto& d) {
         // With no version, the document counts as v1.0, shown as `'<absent>' (v1.0)`. The tokens
         // family is cleared so it adds no v1.5 refusal. The publication mode, the fixture's
         // special tokens and the new tool protocol each give one finding, in that order.
         d.schema_version.reset();
         workflow(d).outputs["tokens"].family_written = false;
         d.package->tool_protocol = ToolProtocolDeclaration{"p", "1"};
       },
       {"pipeline.workflow.publication_mode is not legal in authored schema version v1.0; "
        "`pipeline.workflow.publication_mode` begins and is required in schema version v1.7. Remove "
        "`pipeline.workflow.publication_mode` to keep a pre-v1.7 document, or upgrade `schema_version` to \"v1.7\" and "
        "author a valid mode (`commit_only` or `provisional_revisions`)",
        "this package declares `package.tokenizer.special_tokens`, which schema version v1.2 introduced, but declares "
        "schema_version '<absent>' (v1.0); declare schema_version 'v1.2' so an older reader refuses the package as a "
        "newer contract rather than reporting `special_tokens` as an unknown field",
        "this package declares `package.tool_protocol`, which schema version v1.3 introduced, but declares "
        "schema_version '<absent>' (v1.0); declare schema_version 'v1.3' so an older reader refuses the package as a "
        "newer contract rather than guessing a tool protocol"}},
      {"publication mode required from v1.7",
       [](auto& d) { workflow(d).publication_mode_written = false; },
       {"pipeline.workflow.publication_mode is required in authored schema version v1.8; workflow transaction "
        "publication mode and typed commit/abort reconciliation begin at schema version v1.7. Declare "
        "`publication_mode: commit_only` or `publication_mode: provisional_revisions`."}},
      {"output families: required from v1.5, refused below",
       [](auto& d) {
         // `a` copies `tokens` with its family before that family is cleared, so only `tokens` is
         // reported as missing one. The publication mode is dropped because at v1.5 it would draw
         // its own v1.7 refusal.
         d.schema_version = "v1.5";
         workflow(d).publication_mode_written = false;
         workflow(d).outputs["a"] = workflow(d).outputs["tokens"];
         workflow(d).outputs["tokens"].family_written = false;
       },
       {"pipeline.workflow.outputs.tokens.family is required in authored schema version v1.5; workflow output "
        "families, logical streams, and typed revision operations begin at schema version v1.5. Declare exactly one "
        "of `{ kind: materialized }`, `{ kind: events }`, or `{ kind: revisions, version: \"1\" }`."}},
      {"output families below v1.5: one finding per output",
       [](auto& d) {
         // At v1.4 every written family is refused, one finding per output, in map key order: `a`
         // before `tokens`.
         d.schema_version = "v1.4";
         workflow(d).publication_mode_written = false;
         workflow(d).outputs["a"] = workflow(d).outputs["tokens"];
       },
       {v15_refusal("pipeline.workflow.outputs.a.family", "v1.4"),
        v15_refusal("pipeline.workflow.outputs.tokens.family", "v1.4")}},
      {"compressed attention below v1.8: first group only",
       [](auto& d) {
         // Both groups are compressed-attention declarations (`b` by its properties, `a` by its
         // IndexCarry port role), yet only one finding appears, naming `a`, the first group in key
         // order.
         d.schema_version = "v1.7";
         auto& groups = workflow(d).serving.emplace().state_service.groups;
         groups["b"].properties = CompressedAttentionProperties{};
         groups["a"].ports["decoder"]["kv"] = StatePortAlias{"past", std::nullopt, StatePortAccess::ReadWrite,
                                                             StatePortRole::IndexCarry, std::nullopt};
       },
       {"pipeline.workflow.serving.state_service.groups.a is not legal in authored schema version v1.7; typed "
        "compressed-attention record/carry groups, roles, cadence, and formats require minimum schema version v1.8. "
        "Remove the compressed-attention state declaration to retain legacy state semantics, or migrate/re-emit the "
        "package with `schema_version: \"v1.8\"` and complete typed record/carry groups"}},
      {"emit stream and finalize below v1.5",
       [](auto& d) {
         d.schema_version = "v1.4";
         workflow(d).outputs["tokens"].family_written = false;
         workflow(d).publication_mode_written = false;
         // `steps[0]` is the fixture's loop and `body[2]` its emit step. Setting a stream and a
         // Finalize mode each draw a separate refusal at the exact step path.
         auto& body = std::get<LoopStep>(workflow(d).steps[0]).steps;
         std::get<EmitStep>(body[2]).stream = "main";
         std::get<EmitStep>(body[2]).mode = WorkflowEmitMode::Finalize;
       },
       {v15_refusal("pipeline.workflow.steps[0].steps[2].stream", "v1.4"),
        v15_refusal("pipeline.workflow.steps[0].steps[2].mode", "v1.4")}},
      {"token-context contract below v1.4",
       [](auto& d) {
         d.schema_version = "v1.3";
         workflow(d).outputs["tokens"].family_written = false;
         workflow(d).publication_mode_written = false;
         // Only the contract identity `vantro.token-context` is set; at v1.3 it draws the single
         // v1.4 finding.
         workflow(d).components["decoder"].contract = ComponentContract{"vantro.token-context", "7", {}, {}, {}};
       },
       {"this package declares the vantro.token-context@1 component contract, which schema version v1.4 introduced, "
        "but declares schema_version 'v1.3' (v1.3); declare schema_version 'v1.4' so an older reader refuses the "
        "package instead of silently ignoring the token-identity contract"}},
      {"speculative DFlash below v1.6, with a generation-EOS loop and no stop component",
       [](auto& d) {
         // A version written without the leading `v` still compares, as "1.5" (v1.5). Removing
         // `token_policy`'s contract leaves no stop component, so `kT5` follows the two v1.6
         // refusals.
         d.schema_version = "1.5";
         workflow(d).publication_mode_written = false;
         speculate(d).proposal_execution = DflashFlatBlockProposal{};
         workflow(d).components["token_policy"].contract.reset();
       },
       {"this package declares `speculative`, which workflow-native canonical speculation schema version v1.6 "
        "introduced, but declares schema_version '1.5' (v1.5); declare schema_version 'v1.6' so older runtimes fail "
        "before mutation",
        "this package declares DFlash flat-block proposal semantics, which schema version v1.6 introduced, but "
        "declares schema_version '1.5' (v1.5); declare schema_version 'v1.6' so an older reader refuses the package "
        "before ignoring its target-hidden conditioning and accepted-prefix state contract",
        kT5}},
      {"v1.1 declarations: video first",
       [](auto& d) {
         // Special tokens are removed so they add no v1.2 finding. The video declaration gives the
         // v1.1 refusal plus the adapter count (found 0); the decoder's `batch_capacity` produces
         // no finding of its own here.
         d.schema_version = "v1.0";
         workflow(d).outputs["tokens"].family_written = false;
         workflow(d).publication_mode_written = false;
         d.package->tokenizer->special_tokens.reset();
         d.preprocessing.emplace().video.emplace();
         workflow(d).components["decoder"].batch_capacity.emplace();
       },
       {"this package declares preprocessing.video, which schema version v1.1 introduced, but declares "
        "schema_version 'v1.0' (v1.0). Every structure in this schema refuses fields it does not know, so a reader "
        "built for v1.0 would reject this document with a puzzled unknown-field error; declare schema_version 'v1.1' "
        "so it is refused for the reason that is true",
        "preprocessing.video requires exactly one workflow adapter component using vantro.video-preprocess@1, found "
        "0"}},
      {"v1.1 declarations: padded workflow output",
       [](auto& d) {
         d.schema_version = "v1.0";
         workflow(d).outputs["tokens"].family_written = false;
         workflow(d).publication_mode_written = false;
         d.package->tokenizer->special_tokens.reset();
         workflow(d).outputs["tokens"].contract.padding.push_back({"generated", "lengths"});
       },
       {"this package declares padding on workflow output 'tokens', which schema version v1.1 introduced, but "
        "declares schema_version 'v1.0' (v1.0). Every structure in this schema refuses fields it does not know, so a "
        "reader built for v1.0 would reject this document with a puzzled unknown-field error; declare schema_version "
        "'v1.1' so it is refused for the reason that is true"}},
      {"repeated EOS ids", [](auto& d) { d.package->tokenizer->special_tokens->eos_token_id = {2, 7, 2, 2}; },
       {"package.tokenizer.special_tokens.eos_token_id repeats id 2; EOS ids are an ordered set",
        "package.tokenizer.special_tokens.eos_token_id repeats id 2; EOS ids are an ordered set"}},
      {"retired EOS input with a default",
       [](auto& d) {
         // Two separate findings come from one input: one for the retired `package.eos_token_ids`
         // name with the EOS role, one for carrying a literal default.
         WorkflowInput in;
         in.contract = TensorContract{"int64", {AnyDim{}}, false, SharedLayout{}, {}};
         in.role = RuntimeRole{"1", RuntimeInputRole::EosTokenIds};
         in.source = RequestSource{};
         in.default_value = LiteralValue{ScalarValue{std::int64_t{2}}};
         workflow(d).inputs["package.eos_token_ids"] = in;
       },
       {"workflow input 'package.eos_token_ids' is a retired duplicate of package token facts; move its numeric ids "
        "to `package.tokenizer.special_tokens.eos_token_id` and let an optional request `eos_token_ids` role "
        "override them",
        "workflow input 'package.eos_token_ids' is a request EOS override but declares a literal default; remove the "
        "default because package defaults derive from `package.tokenizer.special_tokens.eos_token_id`"}},
      {"speculative without EOS ids",
       [](auto& d) {
         // The `policy` binding with a token-policy contract keeps `kT5` away, leaving the empty
         // EOS list as the only finding.
         d.package->tokenizer->special_tokens->eos_token_id.clear();
         speculate(d);
         workflow(d).components["policy"].implementation = BindingImplementation{};
         workflow(d).components["policy"].contract = ComponentContract{"vantro.token-policy", "9", {}, {}, {}};
       },
       {"a speculative autoregressive package must declare non-empty `package.tokenizer.special_tokens.eos_token_id`"}},
      {"speculative with the EOS loop nested: no stop checks",
       [](auto& d) {
         // Moving the EOS loop one level down into a `SequenceStep` leaves this speculative
         // document with no findings at all.
         speculate(d);
         auto loop = std::move(workflow(d).steps[0]);
         workflow(d).steps.clear();
         workflow(d).steps.push_back(SequenceStep{{std::move(loop)}});
       },
       {}},
      {"overrides",
       [](auto& d) {
         // Override keys are visited in map order: " ", "ids", "max", "nan", "ok". The blank key
         // draws the empty-name finding first and then its own undeclared-input finding. "ok" has
         // a minimum with no maximum and passes. Making `input_ids` literal-sourced is what makes
         // the "ids" override invalid.
         d.generation.emplace();
         d.generation->overrides[" "] = GenerationOverride{"nope", std::nullopt};
         d.generation->overrides["max"] = GenerationOverride{"max_new_tokens", GenerationOverrideConstraint{2.5, 1.0}};
         d.generation->overrides["ok"] = GenerationOverride{"max_new_tokens", GenerationOverrideConstraint{1.0, std::nullopt}};
         d.generation->overrides["nan"] =
             GenerationOverride{"max_new_tokens", GenerationOverrideConstraint{std::nan(""), 1.0}};
         d.generation->overrides["ids"] = GenerationOverride{"input_ids", std::nullopt};
         workflow(d).inputs["input_ids"].source = LiteralSource{};
       },
       {"generation.overrides contains an empty field name",
        "generation.overrides.  references undeclared workflow input 'nope'",
        "generation.overrides.ids input 'input_ids' must be a request-sourced workflow input with a versioned runtime "
        "role",
        "generation.overrides.max constraint minimum 2.5 exceeds maximum 1",
        "generation.overrides.nan constraint minimum NaN is not a finite number; declare a finite bound or leave it "
        "out"}},
      {"overrides without a workflow",
       [](auto& d) {
         // Without a workflow, each override can only be said to need one. The 3 > 1 bound on this
         // override draws no finding in this case.
         d.pipeline.reset();
         d.generation.emplace().overrides[""] = GenerationOverride{"x", GenerationOverrideConstraint{3.0, 1.0}};
       },
       {"generation.overrides contains an empty field name",
        "generation.overrides. requires pipeline.workflow to declare the request-sourced input 'x'"}},
  };
  for (const auto& c : cases) {
    auto doc = bare_decoder();
    c.mutate(doc);
    EXPECT_EQ(validate(doc), c.expected) << c.name;
  }
}

TEST(Validate, TaskProfiles) {
  // Builds a consistent CTC profile. `frames` is float32 {b, t, 32}, with axis "t" padded and its
  // valid lengths read from `frame_lengths`. The same contract is copied to `frame_lengths` and
  // `other_lengths` only so those outputs exist. The time axis is a parameter so a case can move
  // it.
  auto ctc = [](InferenceMetadata& d, std::uint64_t time_axis) {
    TaskProfile p;
    p.kind = "transcription";
    p.outputs = {{"logits", "frames"}, {"lengths", "frame_lengths"}};
    SequenceDecodingSpec s;
    s.kind = "ctc";
    s.blank_id = 0;
    s.time_axis = time_axis;
    s.class_axis = 2;
    s.lengths = "lengths";
    p.decoding = s;
    d.profiles["asr"] = p;
    WorkflowOutputWire frames;
    frames.contract = TensorContract{"float32", {std::string("b"), std::string("t"), std::uint64_t{32}}, false,
                                     SharedLayout{}, {{"t", "frame_lengths"}}};
    frames.role = WorkflowOutputRole::Tensor;
    frames.family_written = true;
    workflow(d).outputs["frames"] = frames;
    workflow(d).outputs["frame_lengths"] = frames;
    workflow(d).outputs["other_lengths"] = frames;
  };
  struct Case {
    const char* name;
    std::function<void(InferenceMetadata&)> mutate;
    Findings expected;
  };
  const Case cases[] = {
      {"consistent CTC profile", [&](auto& d) { ctc(d, 1); }, {}},
      {"lengths bound to another output",
       [&](auto& d) {
         ctc(d, 1);
         // Points the profile's lengths role at a different output than the one the padding names,
         // so the two sources disagree.
         d.profiles["asr"].outputs["lengths"] = "other_lengths";
       },
       {"profiles.asr.decoding.lengths role 'lengths' binds workflow output 'other_lengths', but workflow output "
        "'frames' pads decoded time axis 1 ('t') with valid_lengths 'frame_lengths'; bind decoding.lengths to a profile "
        "output role mapping to 'frame_lengths' so padding and CTC decoding have one source of truth"}},
      {"time axis outside the rank, vocabulary still checked",
       [&](auto& d) {
         // Rank 3 allows axes 0 to 2, so time_axis 3 is out of range. The vocabulary checks still
         // run after that: size 3 against 2 tokens, a missing delimiter "|", and a missing ignored
         // "<pad>".
         ctc(d, 3);
         d.profiles["asr"].decoding->vocabulary = DecodingVocabulary{"inline", 3, "|", {"<pad>"}, {"a", "b"}};
       },
       {"profiles.asr.decoding.time_axis 3 is outside workflow output 'frames' rank 3",
        "profiles.asr.decoding.vocabulary size 3 disagrees with tokens length 2",
        "profiles.asr.decoding.vocabulary.word_delimiter '|' is not present in tokens",
        "profiles.asr.decoding.vocabulary.ignored_tokens entry '<pad>' is not present in tokens"}},
      {"missing lengths on a padded time axis",
       [&](auto& d) {
         ctc(d, 1);
         // Without a lengths role, CTC would have no bound on the valid prefix of the padded "t"
         // axis.
         d.profiles["asr"].decoding->lengths.reset();
       },
       {"profiles.asr.decoding.lengths is required because workflow output 'frames' pads decoded time axis 1 ('t') "
        "with valid_lengths 'frame_lengths'; CTC must decode exactly that valid prefix"}},
      {"inline vocabulary without tokens",
       [&](auto& d) {
         ctc(d, 1);
         // An inline vocabulary with no tokens yields only the empty-tokens finding; blank_id 40
         // draws none.
         d.profiles["asr"].decoding->vocabulary = DecodingVocabulary{"inline", std::nullopt, std::nullopt, {}, {}};
         d.profiles["asr"].decoding->blank_id = 40;
       },
       {"profiles.asr.decoding.vocabulary requires non-empty tokens because source is 'inline'"}},
      {"kinds, outputs and transcription without decoding",
       [](auto& d) {
         // Only `a`'s undeclared output is reported; `b` and `c`, whose kind is unknown, get no
         // output finding. An ignorable unknown kind is skipped silently. `a`'s missing decoding
         // comes after `b`'s kind finding.
         d.profiles["a"] = TaskProfile{"transcription", "1", ProfileRequirement::Required, {{"logits", "nope"}}};
         d.profiles["b"] = TaskProfile{"dreaming", "1", ProfileRequirement::Required, {{"x", "nope"}}};
         d.profiles["c"] = TaskProfile{"dreaming", "1", ProfileRequirement::Ignorable, {{"x", "nope"}}};
       },
       {"profiles.a.outputs.logits references undeclared workflow output 'nope'",
        "profiles.b declares required kind 'dreaming', which this reader cannot execute; declare requirement "
        "'ignorable' to let strict readers skip it",
        "profiles.a.decoding is required because profiles.a.kind is 'transcription'"}},
      {"CTC without blank, same axes, unknown lengths role, no logits",
       [](auto& d) {
         // The spec reads kind "ctc", no blank, time and class both axis 1, lengths role "len".
         // With no workflow, the four findings come only from the profile itself.
         TaskProfile p{"generation", "1", ProfileRequirement::Required, {}};
         p.decoding = SequenceDecodingSpec{"ctc", std::nullopt, false, 1, 1, "len", std::nullopt};
         d.pipeline.reset();
         d.profiles["g"] = p;
       },
       {"profiles.g.decoding requires blank_id because kind is 'ctc'",
        "profiles.g.decoding.time_axis and class_axis must not both be axis 1",
        "profiles.g.decoding references output role 'len' that the profile does not declare",
        "profiles.g.outputs.logits is required because CTC decoding reads the canonical 'logits' role; map that role "
        "to the workflow output containing the frame-by-class logits tensor"}},
  };
  for (const auto& c : cases) {
    auto doc = bare_decoder();
    c.mutate(doc);
    EXPECT_EQ(validate(doc), c.expected) << c.name;
  }
}

TEST(Validate, PreprocessingAdapters) {
  // Adds the image adapter, one image output bound to `kPixels`, and an invocation. The invocation
  // is inserted at the front, so it becomes `steps[0]` and the fixture's loop moves to `steps[1]`.
  auto image = [](InferenceMetadata& d) {
    workflow(d).components["vision"] = adapter("vantro.image-preprocess");
    d.preprocessing.emplace().image.emplace().outputs.push_back(image_output("pixel_values", kPixels));
    workflow(d).steps.insert(workflow(d).steps.begin(),
                             InvokeStep{"vision", {{"encoded", "image_bytes"}}, {{"pixels", "pixel_values"}}});
  };
  struct Case {
    const char* name;
    std::function<void(InferenceMetadata&)> mutate;
    Findings expected;
  };
  const Case cases[] = {
      {"one adapter invoked once", image, {}},
      {"audio adapter without audio metadata; version 2 not counted",
       [](auto& d) {
         // Only the `@1` adapter is counted; `a2` at version "2" neither adds to the count nor
         // draws a finding.
         workflow(d).components["a1"] = adapter("vantro.audio-preprocess");
         workflow(d).components["a2"] = adapter("vantro.audio-preprocess", "2");
       },
       {"workflow adapter components using vantro.audio-preprocess@1 require preprocessing.audio metadata"}},
      {"two image adapters",
       [&](auto& d) {
         image(d);
         workflow(d).components["vision2"] = adapter("vantro.image-preprocess");
       },
       {"preprocessing.image requires exactly one workflow adapter component using vantro.image-preprocess@1, found "
        "2"}},
      {"encoded port of rank 2 and invoked twice",
       [&](auto& d) {
         image(d);
         // A second dimension makes "encoded" rank 2. Copying the invocation into the loop body
         // makes two invocations, so both the rank and the exactly-once rule fail.
         workflow(d).components["vision"].ports.inputs["encoded"].shape.push_back(std::uint64_t{1});
         std::get<LoopStep>(workflow(d).steps[1]).steps.push_back(workflow(d).steps[0]);
       },
       {"workflow image preprocessing adapter 'vision' input 'encoded' must be uint8 rank 1, got uint8 rank 2",
        "workflow image preprocessing adapter 'vision' must be invoked exactly once, found 2 invocations"}},
      {"outputs: optional without contract, dtype alias, unbound, no port, incompatible",
       [&](auto& d) {
         // Findings follow the order of the outputs list: "fp32" is not accepted for float32;
         // `grid` fails twice, for being optional and for having no contract; `unbound` has no
         // invocation binding; `ghost` binds a port the adapter lacks. `wide` has a dimension of 4
         // where the port `pixels_b` has 3.
         image(d);
         auto& outs = d.preprocessing->image->outputs;
         auto opt = image_output("grid", std::nullopt);
         opt.optional = true;
         outs.push_back(opt);
         auto alias = image_output("pixel_values", kPixels);
         alias.dtype = "fp32";
         outs[0] = alias;
         outs.push_back(image_output("unbound", kPixels));
         outs.push_back(image_output("ghost", kPixels));
         auto wide = kPixels;
         wide.shape[1] = std::uint64_t{4};
         outs.push_back(image_output("wide", wide));
         auto& inv = std::get<InvokeStep>(workflow(d).steps[0]);
         inv.outputs["missing_port"] = "ghost";
         inv.outputs["pixels_b"] = "wide";
         workflow(d).components["vision"].ports.outputs["pixels_b"] = kPixels;
       },
       {"preprocessing.image output 'pixel_values' dtype 'fp32' disagrees with its TensorContract 'float32'",
        "preprocessing.image output 'grid' cannot be optional in a workflow; every declared adapter SSA output must be "
        "materialized",
        "preprocessing.image output 'grid' must declare a TensorContract for workflow use",
        "preprocessing.image output 'unbound' must be a declared SSA output of adapter invocation 'vision'",
        "workflow image preprocessing adapter 'vision' has no output port 'missing_port'",
        "preprocessing.image output 'wide' has a contract incompatible with its adapter output port"}},
      {"packed companions carry their content roles",
       [&](auto& d) {
         image(d);
         auto& outs = d.preprocessing->image->outputs;
         auto packed = kPixels;
         // The second field of each packed entry names an owner map. Both `own` and `offs` carry
         // the `pack_offsets` role instead of `pack_owner`, so each draws a finding, in entry
         // order.
         packed.batch_layout = TokenPacked{0, {{"offs", "own", std::nullopt}, {"nowhere", "offs", std::nullopt}}};
         outs[0].contract = packed;
         workflow(d).components["vision"].ports.outputs["pixels"] = packed;
         auto offs = image_output("offs", std::nullopt);
         offs.content = "pack_offsets";
         auto own = image_output("own", std::nullopt);
         own.content = "pack_offsets";
         outs.push_back(offs);
         outs.push_back(own);
         d.preprocessing->image->outputs.resize(3);
       },
       {"preprocessing.image output 'pixel_values' names 'own' as its ownership owner map, but that output carries "
        "content role 'pack_offsets'; a companion says what it is by its role, and the roles that say this are "
        "'pack_owner'",
        "preprocessing.image output 'pixel_values' names 'offs' as its ownership owner map, but that output carries "
        "content role 'pack_offsets'; a companion says what it is by its role, and the roles that say this are "
        "'pack_owner'",
        "preprocessing.image output 'offs' must declare a TensorContract for workflow use",
        "preprocessing.image output 'own' must declare a TensorContract for workflow use"}},
  };
  for (const auto& c : cases) {
    auto doc = bare_decoder();
    c.mutate(doc);
    EXPECT_EQ(validate(doc), c.expected) << c.name;
  }

  // A workflow that cannot be lowered keeps the declaration checks and drops the invocation checks.
  auto doc = bare_decoder();
  image(doc);
  workflow(doc).components["vision"].ports.inputs.erase("encoded");
  workflow(doc).steps.push_back(workflow(doc).steps[0]);
  ValidationServices unlowerable;
  // With lowering refused, only the missing-port declaration remains. Under default services the
  // duplicated invocation is also checked, which gives 2 findings.
  unlowerable.workflow_lowers = [](const WorkflowSpecWire&) { return false; };
  EXPECT_EQ(validate(doc, unlowerable), Findings{"workflow image preprocessing adapter 'vision' must declare input 'encoded'"});
  EXPECT_EQ(validate(doc).size(), 2u);
}

// Every section carries one fault and the workflow, adapter and EOS-loop validators are replaced
// by recorders. This pins the order: tool protocol, workflow, adapters, version, adapter metadata,
// EOS loops, `kT5`, overrides, profiles, speculative.
TEST(Validate, OrderAcrossValidators) {
  auto doc = bare_decoder();
  doc.schema_version = "v1.9";
  doc.package->tool_protocol = ToolProtocolDeclaration{"", "1"};
  doc.adapters.emplace();
  doc.generation.emplace().overrides[""] = GenerationOverride{"max_new_tokens", std::nullopt};
  doc.profiles["p"] = TaskProfile{"dreaming", "1", ProfileRequirement::Required, {}};
  doc.speculative.emplace().identity = "vantro.speculative";
  doc.speculative->version = "1";
  doc.speculative->proposer = "decoder";
  doc.speculative->target = "decoder";
  // `input_ids` is an input port of the decoder, not an output, which gives the last finding.
  doc.speculative->verification.target_output = {"decoder", "input_ids"};
  doc.speculative->verification.accepted_path = RuntimeAcceptedPath{"accepted"};
  workflow(doc).components["a"] = adapter("vantro.audio-preprocess");
  workflow(doc).components["token_policy"].contract.reset();

  std::vector<std::string> versions;
  ValidationServices s;
  // Records the schema version handed to the workflow validator, so the test can check what an
  // out-of-range or unreadable version turns into.
  s.validate_workflow = [&](const WorkflowSpecWire&, const SchemaVersion& v, Findings& out) {
    versions.push_back(schema_version_text(v));
    out.push_back("workflow");
  };
  // The adapter validator receives the workflow by pointer; the expected text shows it is not null
  // while a pipeline exists.
  s.validate_adapters = [](const AdapterServiceContract&, const WorkflowSpecWire* w, Findings& out) {
    out.push_back(w ? "adapters with workflow" : "adapters alone");
  };
  // Called with the top-level steps, here the fixture's single loop, and with whether the package
  // declares EOS ids.
  s.validate_generation_eos_loops = [](std::span<const WorkflowStep> steps, const WorkflowSpecWire&, bool eos,
                                       Findings& out) {
    out.push_back(fmt::format("eos loops over {} step(s), package eos {}", steps.size(), eos));
  };

  EXPECT_EQ(validate(doc, s),
            (Findings{kM1, "workflow", "adapters with workflow",
                      "this package declares inference-metadata schema version v1.9, and this build reads up to v1.8",
                      "workflow adapter components using vantro.audio-preprocess@1 require preprocessing.audio metadata",
                      "eos loops over 1 step(s), package eos true", kT5,
                      "generation.overrides contains an empty field name",
                      "profiles.p declares required kind 'dreaming', which this reader cannot execute; declare "
                      "requirement 'ignorable' to let strict readers skip it",
                      "speculative.verification.target_output output 'input_ids' is not an output port of "
                      "component 'decoder'"}));
  // The version above the newest still reaches the workflow validator as written, "v1.9", and the
  // validator ran once.
  EXPECT_EQ(versions, std::vector<std::string>{"v1.9"});

  // An unreadable version reaches the workflow validation as v1.0, and below v1.2 the loop checks are skipped.
  doc.schema_version = "one";
  auto findings = validate(doc, s);
  EXPECT_EQ(versions.back(), "v1.0");
  EXPECT_EQ(std::count_if(findings.begin(), findings.end(),
                          [](const std::string& f) { return f.starts_with("eos loops") || f == kT5; }),
            0);
}

TEST(Validate, SpeculativeContract) {
  // The bare decoder with a second ONNX component as proposer, state for recurrences and a
  // state group that aliases it.
  auto base = [](InferenceMetadata& d) {
    auto& w = workflow(d);
    WorkflowComponent draft;
    draft.implementation = OnnxImplementation{"draft.onnx"};
    draft.ports.inputs = {{"embeds", kPixels}, {"h_in", kPixels}, {"ctx", kPixels}};
    draft.ports.outputs = {{"draft_logits", kPixels}, {"h_out", kPixels}, {"probs", kPixels}};
    draft.effects = {"log"};
    w.components["draft"] = draft;
    w.components["policy"].implementation = BindingImplementation{};
    w.components["policy"].contract = ComponentContract{"vantro.termination-predicate", "1", {}, {}, {}};
    w.state["h"].service_group = "rec";
    auto& group = w.serving.emplace().state_service.groups["rec"];
    group.capabilities.rollback_positions = 4;
    group.ports["draft"]["h"] = StatePortAlias{"h_in", "h_out", StatePortAccess::ReadWrite, std::nullopt, std::nullopt};
    auto& s = speculate(d);
    s.proposer = "draft";
    s.max_proposal_width = 4;
    s.rollback_state = {"h"};
    s.proposal_execution = ChainedProposal{"embeds", "draft_logits", {{"h", "h_in", "h_out"}}, {}, {}, {}};
  };
  struct Case {
    const char* name;
    std::function<void(InferenceMetadata&)> mutate;
    Findings expected;
  };
  const Case cases[] = {
      {"chained proposer with one recurrence", [](auto&) {}, {}},
      {"no workflow",
       [](auto& d) { d.pipeline.reset(); },
       {"speculative metadata requires pipeline.workflow to declare the proposer and target"}},
      {"version 2", [](auto& d) { d.speculative->version = "2"; },
       {"speculative.version '2' is not supported for identity 'vantro.speculative'; this runtime implements "
        "vantro.speculative@1. Upgrade the runtime or re-export the package with the supported contract"}},
      {"undeclared proposer skips the execution checks",
       [](auto& d) { d.speculative->proposer = "ghost"; },
       {"speculative.proposer 'ghost' is not a declared workflow component"}},
      {"value references: role mismatch first, then input port",
       [](auto& d) {
         // Each reference is checked on its own: the proposal side must name an output port
         // (`embeds` is an input), and the target side must name `decoder`.
         d.speculative->verification.probabilities =
             SpeculativeProbabilityOutputs{{"draft", "embeds"}, {"draft", "probs"}};
       },
       {"speculative.verification.probabilities.proposal output 'embeds' is not an output port of component 'draft'",
        "speculative.verification.probabilities.target component 'draft' must be speculative.target 'decoder'"}},
      {"port bindings: proposer inputs only, target inputs or outputs",
       [](auto& d) {
         // Proposer bindings must name proposer inputs, so the output `h_out` fails. Target
         // bindings may name either direction, so `logits` passes and only `nope` fails.
         d.speculative->port_bindings = {{"hidden", "h_out"}};
         d.speculative->target_port_bindings = {{"logits", "logits"}, {"ids", "nope"}};
         d.speculative->shared_weights.clear();
       },
       {"speculative.port_bindings.hidden names 'h_out', which is not a declared input port of component 'draft'",
        "speculative.target_port_bindings.ids names 'nope', which is not a declared either port of component "
        "'decoder'"}},
      {"shared state and weights",
       [](auto& d) {
         // `rec` exists and `kv` does not. Shared weights form an ordered set, so both findings
         // for `decoder` come before `ghost`'s. Making the decoder a binding also makes it unable
         // to own ONNX initializers.
         d.speculative->shared_state = {"kv", "rec"};
         d.speculative->shared_weights = {{"ghost", "w"}, {"decoder", " "}};
         workflow(d).components["decoder"].implementation = BindingImplementation{};
       },
       {"speculative.shared_state references undeclared state-service group 'kv'",
        "speculative.shared_weights initializer ' ' belongs to component 'decoder', which is not an ONNX artifact and "
        "cannot own immutable ONNX initializers",
        "speculative.shared_weights on component 'decoder' names an empty initializer",
        "speculative.shared_weights initializer 'w' names undeclared component 'ghost'"}},
      {"folded carry with nothing else",
       [](auto& d) {
         // With no recurrences, a folded carry alone draws three findings, one for each
         // declaration it needs.
         auto& c = std::get<ChainedProposal>(d.speculative->proposal_execution);
         c.recurrent.clear();
         c.folded_carry_output = "h_out";
       },
       {"speculative chained proposal declares a folded_carry_output but no port_bindings.target_hidden_context naming "
        "the destination proposer input port the carry lands in",
        "speculative chained proposal declares a folded_carry_output but no folded_carry_seed naming the target output "
        "that seeds carry_0",
        "speculative chained proposal declares a folded_carry_output but no token_embedding naming where "
        "embed(last_token) is gathered from"}},
      {"folded carry fully declared; zero scale",
       [](auto& d) {
         // The context port must be the fused input `embeds`, not `ctx`. A scale of 0 is refused
         // as not positive.
         auto& c = std::get<ChainedProposal>(d.speculative->proposal_execution);
         c.folded_carry_output = "h_out";
         c.folded_carry_seed = SpeculativeValueRef{"decoder", "logits"};
         c.token_embedding = TokenEmbeddingSource{"decoder", "embed_tokens", 0.0f};
         d.speculative->port_bindings["target_hidden_context"] = "ctx";
       },
       {"speculative port_bindings.target_hidden_context 'ctx' must equal the fused token_embedding_input 'embeds'; a "
        "folded carry re-enters through the fused input's trailing half, not a separate proposer input port",
        "speculative token_embedding.scale is 0; a normalizer the target applies to an embedding row must be finite "
        "and positive, and a package that applies none omits the field rather than declaring 0"}},
      {"smallest subnormal scale passes",
       [](auto& d) {
         auto& c = std::get<ChainedProposal>(d.speculative->proposal_execution);
         c.folded_carry_output = "h_out";
         c.folded_carry_seed = SpeculativeValueRef{"decoder", "logits"};
         // `denorm_min` is the smallest positive subnormal float. It is finite and above zero, so
         // it passes.
         c.token_embedding = TokenEmbeddingSource{"decoder", "embed_tokens", std::numeric_limits<float>::denorm_min()};
         d.speculative->port_bindings["target_hidden_context"] = "embeds";
       },
       {}},
      {"recurrence against its alias",
       [](auto& d) {
         // `h` now recurs twice and its alias is read_only. Each entry draws the access finding,
         // with the repeat reported between them. The second entry also binds ctx/probs against
         // the alias's h_in/h_out.
         auto& c = std::get<ChainedProposal>(d.speculative->proposal_execution);
         c.recurrent.push_back({"h", "ctx", "probs"});
         workflow(d).serving->state_service.groups["rec"].ports["draft"]["h"].access = StatePortAccess::ReadOnly;
       },
       {"speculative chained recurrent state 'h' resolves to a read_only state-service alias on proposer 'draft', but a "
        "recurrence must advance the state (read_write)",
        "speculative chained proposal repeats recurrent state 'h'",
        "speculative chained recurrent state 'h' resolves to a read_only state-service alias on proposer 'draft', but a "
        "recurrence must advance the state (read_write)",
        "speculative chained recurrent state 'h' binds input 'ctx' but its state-service alias names input 'h_in'",
        "speculative chained recurrent state 'h' binds output 'probs' but its state-service alias names output "
        "'h_out'"}},
      {"rollback groups: cascade to an unknown group, a cycle, too few positions",
       [](auto& d) {
         // The rec/other cascade cycle adds no finding of its own. The unknown `missing`, and
         // `other` rolling back 3 positions against a width of 4, each add one.
         auto& groups = workflow(d).serving->state_service.groups;
         groups["rec"].capabilities.cascade = {"other", "missing"};
         groups["other"].capabilities.cascade = {"rec"};
         groups["other"].capabilities.rollback_positions = 3;
       },
       {"speculative.rollback_state reaches unknown state service group 'missing'",
        "speculative.rollback_state group 'other' rolls back 3 positions but the declared maximum proposal width is 4"}},
      {"effects in the region",
       [](auto& d) {
         // The decoder's `kv` rewinds fewer positions than the width of 4, and the proposer's
         // `log` effect cannot be undone at all.
         workflow(d).components["decoder"].effects = {"kv"};
         workflow(d).effects["log"].speculation_safety = NoSpeculation{};
         workflow(d).effects["kv"].speculation_safety = RewindableEffect{3};
       },
       {"workflow effect 'kv' rewinds 3 positions but the declared maximum proposal width is 4",
        "workflow effect 'log' runs inside the speculative region but declares speculation_safety none; a rejected "
        "proposal could not be undone"}},
      {"effects of every component of the loop that runs proposer and target",
       [](auto& d) {
         // Invoking `draft` inside the decoder's loop pulls every component of that loop into the
         // region. That brings in `token_policy`'s `audit`, while `log`, with no safety declared,
         // draws nothing here.
         workflow(d).components["token_policy"].effects = {"audit"};
         workflow(d).effects["audit"].speculation_safety = NoSpeculation{};
         std::get<LoopStep>(workflow(d).steps.at(0)).steps.push_back(InvokeStep{"draft", {}, {}});
       },
       {"workflow effect 'audit' runs inside the speculative region but declares speculation_safety none; a rejected "
        "proposal could not be undone"}},
      {"MTP execution",
       [](auto& d) {
         // `logits` is not a `draft` input. A `hidden_layout` left at its bsh default conflicts
         // with hc_mult 4, and `hidden_size` is 0. `lm_head`, the second weight, sits on the
         // proposer, and a `state_output` is declared with proposal-local state.
         MtpProposal m;
         m.target_hidden = {"decoder", "logits"};
         m.target_hidden_input = "h_in";
         m.token_embedding_input = "logits";
         m.hidden_output = "h_out";
         m.hc_mult = 4;
         m.hidden_size = 0;
         m.state_output = "h_out";
         m.weights = {{"decoder", "e"}, {"draft", "l"}};
         m.state = ProposalLocalState{};
         d.speculative->proposal_execution = m;
       },
       {"speculative.proposal_execution.token_embedding_input 'logits' is not an input port of proposer component "
        "'draft'",
        "speculative.proposal_execution declares hidden_layout bsh with hc_mult 4; bsh has no lane axis, so set "
        "hc_mult to 1 or declare bshc",
        "speculative.proposal_execution.hidden_size must be greater than zero",
        "speculative.proposal_execution.weights.lm_head must belong to target component 'decoder', not 'draft'",
        "speculative.proposal_execution.state_output requires state.kind accepted_prefix; proposal_local MTP state must "
        "not survive the proposal block"}},
  };
  for (const auto& c : cases) {
    auto doc = bare_decoder();
    base(doc);
    c.mutate(doc);
    EXPECT_EQ(validate(doc), c.expected) << c.name;
  }
}
