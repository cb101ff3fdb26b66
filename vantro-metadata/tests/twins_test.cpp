// One realistic document in YAML, JSON and the JSON array form reads to the same record; the
// canonical writer's output reads back to it.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantro/metadata/probe.hpp"

using namespace vantro::metadata;
using metadata_test::fixture;

namespace {

InferenceMetadata read_fixture(const std::string& name, DocumentFormat format) {
  auto m = read_inference_metadata(fixture(name), format);
  EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().text());
  return m ? *m : InferenceMetadata{};
}

std::string json_error_of_chained() {
  return metadata_test::json_error<SpeculativeProposalExecution>(R"(["chained", "emb"])");
}

}  // namespace

// Each fixture is read through `read_fixture`, so a parse failure in one form shows up as an
// inequality here rather than stopping the test.
TEST(Twins, YamlJsonAndArrayFormsReadAlike) {
  auto yaml = read_fixture("decoder_workflow.yaml", DocumentFormat::Yaml);
  auto json = read_fixture("decoder_workflow.json", DocumentFormat::Json);
  auto positional = read_fixture("decoder_workflow_positional.json", DocumentFormat::Json);
  EXPECT_EQ(yaml, json);
  EXPECT_EQ(yaml, positional);
  // The extension decides the road; an unknown extension tries YAML, then JSON.
  EXPECT_EQ(read_fixture("decoder_workflow.json", DocumentFormat::YamlThenJson), json);
  EXPECT_EQ(format_for_path("a/inference_metadata.yml"), DocumentFormat::Yaml);
  EXPECT_EQ(format_for_path("inference_metadata.json"), DocumentFormat::Json);
  // The extension match is case-sensitive: an uppercase `.JSON` is not taken as JSON and falls
  // back to trying both readers.
  EXPECT_EQ(format_for_path("inference_metadata.JSON"), DocumentFormat::YamlThenJson);
  // A dot in a directory name is not an extension; only the last path component is looked at, so
  // this path counts as having none.
  EXPECT_EQ(format_for_path("x.d/inference_metadata"), DocumentFormat::YamlThenJson);
}

// Pins individual fields of the YAML fixture, so that a reader change that keeps the three forms
// equal but reads them all wrongly still fails here.
TEST(Twins, RecordHoldsWhatTheDocumentSays) {
  auto m = read_fixture("decoder_workflow.yaml", DocumentFormat::Yaml);
  ASSERT_TRUE(m.pipeline);
  const auto& wf = m.pipeline->workflow;
  EXPECT_TRUE(wf.publication_mode_written);
  EXPECT_EQ(wf.publication_mode, WorkflowPublicationMode::ProvisionalRevisions);
  // Inputs: literal defaults keep their kinds; an absent `required` is true.
  const auto& stop = wf.inputs.at("stop_words");
  ASSERT_TRUE(stop.default_value);
  // The default list keeps each scalar's own kind, element by element: an integer 1, the string
  // "two", the double 3.5 and the boolean true are four different alternatives of `ScalarValue`.
  const auto& list = std::get<std::vector<ScalarValue>>(*stop.default_value);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(std::get<std::int64_t>(list[0]), 1);
  EXPECT_EQ(std::get<std::string>(list[1]), "two");
  EXPECT_EQ(std::get<double>(list[2]), 3.5);
  EXPECT_TRUE(std::get<bool>(list[3]));
  EXPECT_TRUE(wf.inputs.at("input_ids").required);
  // A dimension is a variant; `AnyDim` marks an axis of any size, while a fixed size is held as a
  // `std::uint64_t` alternative, as checked below for `past_key`.
  EXPECT_TRUE(std::holds_alternative<AnyDim>(stop.contract.shape.at(0)));
  // Lists keep repeats; sets do not.
  const auto& decoder = wf.components.at("decoder");
  // `effects` is a vector, so the doubled "kv_write" survives. `cache_affects_state` is a
  // `std::set`, so it compares by sorted, unique content.
  EXPECT_EQ(decoder.effects, (std::vector<std::string>{"kv_write", "kv_write"}));
  EXPECT_EQ(decoder.cache_affects_state, (std::set<std::string>{"attention_mask", "kv"}));
  EXPECT_EQ(std::get<std::uint64_t>(decoder.ports.inputs.at("past_key").shape.at(1)), 2u);
  // Each port carries its own batch layout: the cache input is laid out per running sequence
  // (`RuntimeSequenceState`), while the token ids use `SharedLayout`.
  EXPECT_TRUE(std::holds_alternative<RuntimeSequenceState>(decoder.ports.inputs.at("past_key").batch_layout));
  EXPECT_TRUE(std::holds_alternative<SharedLayout>(decoder.ports.inputs.at("input_ids").batch_layout));
  // The step tree.
  ASSERT_EQ(wf.steps.size(), 2u);
  const auto& loop = std::get<LoopStep>(wf.steps[1]);
  EXPECT_EQ(loop.termination, WorkflowLoopTermination::GenerationEos);
  ASSERT_EQ(loop.carried.size(), 2u);
  // The second carried value has no `initial` in the fixture, and the reader leaves the optional
  // empty rather than filling in a default value.
  EXPECT_EQ(loop.carried[1].initial, std::nullopt);
  const auto& branch = std::get<BranchStep>(loop.steps.at(0));
  ASSERT_TRUE(branch.default_step);
  // `default_step` is an optional that holds a pointer-like box around a step, hence the double
  // dereference; this boxing is what lets a branch hold a nested step.
  EXPECT_EQ(std::get<EmitStep>(**branch.default_step).mode, WorkflowEmitMode::Finalize);
  // An emit step without a value reads as the empty string, not as an absent optional.
  EXPECT_EQ(std::get<EmitStep>(**branch.default_step).value, "");
  EXPECT_TRUE(std::get<SequenceStep>(branch.cases.at("sample")).steps.empty());
  // State cells, the state group and its defaults.
  const auto& kv = wf.state.at("kv_cache");
  EXPECT_EQ(std::get<GrowingShape>(kv.recurrence).axis, 2u);
  ASSERT_TRUE(kv.session);
  EXPECT_EQ(kv.session->ttl_seconds, 600u);
  EXPECT_EQ(std::get<PromptPrefix>(*kv.session->continuation).tokens_output, "tokens");
  const auto& group = wf.serving->state_service.groups.at("attention");
  EXPECT_EQ(std::get<CompressedAttentionProperties>(*group.properties).recurrence, CompressionRecurrence::Standard);
  // The cascade set compares by its sorted contents, so the order "a", "z" in the expected set
  // does not depend on the order the document used.
  EXPECT_EQ(group.capabilities.cascade, (std::set<std::string>{"a", "z"}));
  EXPECT_FALSE(group.reuse.evictable_prefix);
  EXPECT_EQ(group.ports.at("decoder").at("mask").access, StatePortAccess::ReadOnly);
  EXPECT_EQ(wf.serving->state_service.groups.at("recurrent").aliasing, StateAliasing::Forbidden);
  // Adapters: defaults of the cache and planning records.
  ASSERT_TRUE(m.adapters);
  EXPECT_EQ(m.adapters->cache.max_entries, 4u);
  EXPECT_EQ(m.adapters->cache.eviction, AdapterEvictionPolicy::Lru);
  EXPECT_TRUE(m.adapters->planning.bucket_by_adapter_set);
  EXPECT_FALSE(m.adapters->planning.stable_buffers);
  EXPECT_EQ(m.adapters->artifacts.at("style").weights.at(0).format, AdapterWeightFormat::Json);
  // Preprocessing: a size with an unknown key still gives the dimensions.
  const auto& size = m.preprocessing->image->transforms.at(1).size;
  ASSERT_TRUE(size);
  // The size record carries an unknown key, yet the reader still yields the 336 by 224 dimensions
  // instead of refusing the transform.
  EXPECT_EQ(std::get<VisionDimensions>(*size), (VisionDimensions{336, 224}));
  // Speculative: the shared-weights set is ordered and without repeats.
  const auto& spec = *m.speculative;
  ASSERT_EQ(spec.shared_weights.size(), 2u);
  // `shared_weights` is an ordered set, so `begin()` is its smallest element; "embed_tokens" must
  // sort first, and any repeats in the document have already collapsed, leaving two entries.
  EXPECT_EQ(spec.shared_weights.begin()->initializer, "embed_tokens");
  const auto& dflash = std::get<DflashFlatBlockProposal>(spec.proposal_execution);
  EXPECT_EQ(dflash.block->mask_token_id, 31999u);
  // Exact float comparison is sound here because 0.125 is 2 to the power -3 and converts to
  // `float` without rounding. The 0.7f at the end compares the same float literal on both sides.
  EXPECT_EQ(dflash.shared_weights->input_embedding.scale, 0.125f);
  EXPECT_EQ(std::get<PrefixSnapshotsCommit>(dflash.accepted_prefix_state.at("draft_conv")).axis, 0u);
  EXPECT_EQ(m.generation->defaults->temperature, 0.7f);
}

// Checks that canonical output is stable. The writer emits one line, that line reads back to the
// same record, and writing the read-back record again yields identical text. `probe_file` on each
// of the three fixtures also prints that exact text.
TEST(Twins, CanonicalJsonReadsBackAndTheProbePrintsOneText) {
  auto m = read_fixture("decoder_workflow.yaml", DocumentFormat::Yaml);
  auto written = write_metadata_json(m);
  ASSERT_TRUE(written) << written.error();
  // Canonical JSON is compact: no newline anywhere in the output.
  EXPECT_EQ(written->find('\n'), std::string::npos);
  auto back = read_inference_metadata(*written, DocumentFormat::Json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  auto again = write_metadata_json(*back);
  ASSERT_TRUE(again);
  // A second write byte-equal to the first makes the writer a fixed point under read-then-write.
  // Text that compares equal can therefore be used as a record identity, as the probe loop below
  // does.
  EXPECT_EQ(*again, *written);
  for (const char* name : {"decoder_workflow.yaml", "decoder_workflow.json", "decoder_workflow_positional.json"}) {
    auto probed = probe_file(std::string(VANTRO_SOURCE_DIR) + "/vantro-metadata/tests/fixtures/" + name, false);
    ASSERT_TRUE(probed) << name << ": " << probed.error();
    EXPECT_EQ(*probed, *written) << name;
  }
  // A float JSON cannot hold is refused by the writer.
  GenerationDefaults d;
  // JSON has no number for infinity, so the writer returns an error naming the value instead of
  // emitting text.
  d.temperature = std::numeric_limits<float>::infinity();
  auto refused = write_metadata_json(d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot write the number inf as JSON");
}

// Reads real model packages from the shared fixtures directory, letting `format_for_path` choose
// the reader from the file name the way a loader would.
TEST(Twins, TinyModelMetadataTwinsRead) {
  struct Case {
    const char* model;
    std::size_t inputs;
  };
  for (const auto& c : {Case{"tiny-nokv", 3}, Case{"tiny-kv", 7}}) {
    std::string path = std::string(VANTRO_FIXTURES_DIR) + "/metadata-twins/" + c.model + "/inference_metadata.yaml";
    // The second argument, 1 << 20, is 1,048,576.
    auto text = vantro::document::read_document_file(path, 1 << 20);
    ASSERT_TRUE(text) << text.error().text();
    auto m = read_inference_metadata(*text, format_for_path(path));
    ASSERT_TRUE(m) << c.model << ": " << m.error().text();
    const auto& decoder = m->pipeline->workflow.components.at("decoder");
    EXPECT_EQ(decoder.ports.inputs.size(), c.inputs) << c.model;
    // Each decoder has two fewer outputs than inputs: tiny-nokv has 3 inputs and 1 output, tiny-kv
    // has 7 inputs and 5 outputs.
    EXPECT_EQ(decoder.ports.outputs.size(), c.inputs - 2) << c.model;
    EXPECT_EQ(m->package->tokenizer->special_tokens->eos_token_id, std::vector<vantro::TokenId>{0});
  }
}

// Each case gives one proposal variant in YAML, keyed JSON and positional JSON. In the positional
// form an absent optional field is written as `null` in its key slot, such as
// `folded_carry_output` in chained. Keyed JSON may list keys in any order, as candidate_tree does,
// and YAML `scale: 2`, JSON `2.0` and positional `2` must all read to the same float.
TEST(Twins, EveryProposalExecution) {
  struct Case {
    const char* yaml;
    const char* json;
    const char* positional;  // the tagged value as [tag, body values in key order]
  };
  const Case cases[] = {
      {"{kind: block}", R"({"kind": "block"})", R"(["block"])"},
      {"kind: chained\ntoken_embedding_input: emb\nlogits_output: logits\nrecurrent:\n  - {state: s, input: si, "
       "output: so}\nfolded_carry_seed: {component: target, output: hidden}\ntoken_embedding: {component: target, "
       "table: embed, scale: 2}\n",
       R"({"kind": "chained", "token_embedding_input": "emb", "logits_output": "logits",
           "recurrent": [{"state": "s", "input": "si", "output": "so"}], "folded_carry_output": null,
           "folded_carry_seed": {"component": "target", "output": "hidden"},
           "token_embedding": {"component": "target", "table": "embed", "scale": 2.0}})",
       R"(["chained", "emb", "logits", [["s", "si", "so"]], null, ["target", "hidden"], ["target", "embed", 2]])"},
      {"kind: mtp\ntarget_hidden: {component: target, output: hidden}\ntarget_hidden_input: th\ntoken_embedding_input: "
       "te\nhidden_output: ho\nhidden_layout: bshc\nhidden_size: 1024\nhc_mult: 4\nweights:\n  embedding: {component: "
       "target, initializer: embed}\n  lm_head: {component: target, initializer: head}\nstate:\n  kind: "
       "accepted_prefix\n  recurrent: [{state: mtp_state, input: si, output: so}]\n",
       R"({"kind": "mtp", "target_hidden": {"component": "target", "output": "hidden"}, "target_hidden_input": "th",
           "token_embedding_input": "te", "hidden_output": "ho", "hidden_layout": {"bshc": null}, "hidden_size": 1024,
           "hc_mult": 4, "weights": {"embedding": {"component": "target", "initializer": "embed"},
           "lm_head": {"component": "target", "initializer": "head"}},
           "state": {"kind": "accepted_prefix", "recurrent": [{"state": "mtp_state", "input": "si", "output": "so"}]}})",
       R"(["mtp", ["target", "hidden"], "th", "te", "ho", "bshc", 1024, 4, null, [["target", "embed"],
           ["target", "head"]], ["accepted_prefix", [["mtp_state", "si", "so"]]]])"},
      {"kind: candidate_tree\ncandidate_tokens: cand\ntopology: {kind: ancestor_mask, output: mask}\n",
       R"({"topology": {"output": "mask", "kind": "ancestor_mask"}, "kind": "candidate_tree", "candidate_tokens": "cand"})",
       R"(["candidate_tree", "cand", ["ancestor_mask", "mask"]])"},
  };
  for (const auto& c : cases) {
    auto y = vantro::document::read_yaml<SpeculativeProposalExecution>(c.yaml);
    auto j = vantro::document::read_json<SpeculativeProposalExecution>(c.json);
    auto p = vantro::document::read_json<SpeculativeProposalExecution>(c.positional);
    ASSERT_TRUE(y) << c.yaml << ": " << y.error().text();
    ASSERT_TRUE(j) << c.json << ": " << j.error().text();
    ASSERT_TRUE(p) << c.positional << ": " << p.error().text();
    EXPECT_EQ(*y, *j) << c.json;
    EXPECT_EQ(*y, *p) << c.positional;
    // Each variant must also survive the canonical writer: write, read back as JSON, and compare
    // with the YAML reading.
    auto written = write_metadata_json(*y);
    ASSERT_TRUE(written);
    auto back = vantro::document::read_json<SpeculativeProposalExecution>(*written);
    ASSERT_TRUE(back) << *written;
    EXPECT_EQ(*back, *y) << *written;
  }
  // Defaults of the MTP body.
  auto mtp = vantro::document::read_yaml<SpeculativeProposalExecution>(
      "{kind: mtp, target_hidden: {component: t, output: h}, target_hidden_input: a, token_embedding_input: b, "
      "hidden_output: c, hidden_size: 8, weights: {embedding: {component: t, initializer: e}, lm_head: {component: t, "
      "initializer: l}}}");
  ASSERT_TRUE(mtp) << mtp.error().text();
  // A minimal MTP body leaves `hidden_layout`, `hc_mult` and `state` unwritten, so the checks
  // below pin their defaults: `Bsh`, 1, and proposal-local state.
  const auto& body = std::get<MtpProposal>(*mtp);
  EXPECT_EQ(body.hidden_layout, MtpHiddenLayout::Bsh);
  EXPECT_EQ(body.hc_mult, 1u);
  EXPECT_TRUE(std::holds_alternative<ProposalLocalState>(body.state));
  // Chained takes six body values after its tag, but the array gives one. The reported column 18
  // is the closing bracket of the 18-character text `["chained", "emb"]`.
  EXPECT_EQ(json_error_of_chained(), "invalid length 1, expected struct variant SpeculativeProposalExecution::Chained "
                                      "with 6 elements at line 1 column 18");
}
