/*
 * Tests how speculative decoding is set up from runtime configuration and package metadata.
 * resolve_speculative_settings maps the configured settings, plus whether a draft model is
 * present, to a SpeculativeKind. legacy_mtp_head_config and canonical_mtp_head_config build an MTP
 * head configuration, the first from runtime settings and the second from a package's speculative
 * declaration. choose_speculative_settings decides between the two sources, and the tests fix
 * which of them wins and which errors it reports. The final tests check load_displays' enum texts
 * and its ONNX proto builders.
 */
#include <gtest/gtest.h>

#include "engine/load_displays.hpp"
#include "engine/speculative_setup.hpp"
#include "onnx.proto3.pb.h"

namespace vantro::engine::speculative_setup {
namespace {

namespace md = vantro::metadata;

// Runtime MTP settings whose weights are file paths; the legacy conversion must carry them over as
// WeightFile sources and keep num_speculative_tokens at 3.
decode::MtpSettings mtp_settings() {
  decode::MtpSettings s;
  s.head_model = "/m/mtp.onnx";
  s.target_hidden_output = "hidden";
  s.embedding_weights = "/m/embed.bin";
  s.lm_head_weights = "/m/head.bin";
  s.vocab_size = 100;
  s.hidden_size = 64;
  s.num_speculative_tokens = 3;
  s.proposal_local = true;
  return s;
}

// A package declaring an MTP proposer "mtp" (ONNX artifact "heads/mtp.onnx") over target "dec".
md::InferenceMetadata mtp_package(std::uint64_t width, bool distribution_preserving, std::optional<std::uint64_t> vocab) {
  // width becomes max_proposal_width; a vocab of nullopt leaves model unset, while 0 sets a zero
  // vocab_size, and choose_speculative_settings refuses both.
  md::InferenceMetadata doc;
  auto& w = doc.pipeline.emplace().workflow;
  // "dec" is the target and "mtp" the proposer; the proposer's artifact path is relative and gets
  // joined to the package root, so "/pkg" gives "/pkg/heads/mtp.onnx".
  w.components["dec"].implementation = md::OnnxImplementation{"decoder.onnx"};
  w.components["mtp"].implementation = md::OnnxImplementation{"heads/mtp.onnx"};
  if (vocab) doc.model.emplace().vocab_size = *vocab;
  md::SpeculativeContract spec;
  spec.proposer = "mtp";
  spec.target = "dec";
  spec.max_proposal_width = width;
  spec.distribution_preserving = distribution_preserving;
  md::MtpProposal mtp;
  mtp.target_hidden = {"dec", "last_hidden"};
  mtp.hidden_output = "mtp_out";
  mtp.hidden_layout = md::MtpHiddenLayout::Bshc;
  mtp.hidden_size = 256;
  mtp.hc_mult = 2;
  mtp.state_output = "mtp_state";
  // Both weights name initializers of the target component, and the canonical config turns them
  // into TargetInitializer sources.
  mtp.weights.embedding = {"dec", "embed_tokens"};
  mtp.weights.lm_head = {"dec", "lm_head"};
  // Proposal-local state yields proposal_local true and accepted_prefix_kv false;
  // AcceptedPrefixState swaps both flags, as checked further down.
  mtp.state = md::ProposalLocalState{};
  spec.proposal_execution = mtp;
  doc.speculative = spec;
  return doc;
}

TEST(SpeculativeSetup, ResolveConfiguredSettings) {
  struct Case {
    const char* name;
    decode::SpeculativeSettings settings;
    bool draft;
    SpeculativeKind kind;
    std::string error;
  };
  // A draft model present with SpeculativeNone resolves to DraftModel. Prompt lookup stays
  // PromptLookup even beside a draft, and a zero ngram or zero max_tokens gives the same refusal.
  const std::vector<Case> cases = {
      {"none", decode::SpeculativeNone{}, false, SpeculativeKind::None, ""},
      {"none with a draft model", decode::SpeculativeNone{}, true, SpeculativeKind::DraftModel, ""},
      {"draft model", decode::SpeculativeDraftModel{}, false, SpeculativeKind::DraftModel, ""},
      {"prompt lookup", decode::PromptLookupConfig{3, 8}, true, SpeculativeKind::PromptLookup, ""},
      {"prompt lookup zero max_tokens", decode::PromptLookupConfig{3, 0}, false, SpeculativeKind::None,
       "prompt-lookup ngram and max_tokens must be greater than zero"},
      {"prompt lookup zero ngram", decode::PromptLookupConfig{0, 4}, false, SpeculativeKind::None,
       "prompt-lookup ngram and max_tokens must be greater than zero"},
      {"mtp", mtp_settings(), false, SpeculativeKind::Mtp, ""},
      {"eagle3", decode::Eagle3HeadConfig{}, true, SpeculativeKind::Eagle3, ""},
  };
  for (const auto& c : cases) {
    // Besides the kind, the returned settings must hold the variant of that kind, and an MTP head
    // config is produced only for Mtp.
    auto r = resolve_speculative_settings(c.settings, c.draft);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(kind_of(r->settings), c.kind) << c.name;
    EXPECT_EQ(r->mtp_head.has_value(), c.kind == SpeculativeKind::Mtp) << c.name;
  }
}

TEST(SpeculativeSetup, LegacyMtpHead) {
  // With no package metadata to go on, the legacy path fills fixed defaults: hidden output
  // "mtp_hidden", no state output, hc_mult 1, Bsh layout.
  MtpHeadConfig c = legacy_mtp_head_config(mtp_settings());
  EXPECT_EQ(c.head_model, "/m/mtp.onnx");
  EXPECT_EQ(c.embedding, WeightSource(WeightFile{"/m/embed.bin"}));
  EXPECT_EQ(c.lm_head, WeightSource(WeightFile{"/m/head.bin"}));
  EXPECT_EQ(c.mtp_hidden_output, "mtp_hidden");
  EXPECT_EQ(c.mtp_state_output, std::nullopt);
  EXPECT_EQ(c.hc_mult, 1u);
  EXPECT_EQ(c.target_hidden_layout, TargetHiddenLayout::Bsh);
  EXPECT_FALSE(c.accepted_prefix_kv);
  EXPECT_TRUE(c.proposal_local);
  EXPECT_EQ(c.num_speculative_tokens, 3u);
}

TEST(SpeculativeSetup, CanonicalMtpHead) {
  // Width: max(1, min(max_proposal_width - 1, cap)).
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> widths = {
      {5, 4, 4}, {2, 4, 1}, {5, 0, 1}, {3, 8, 2}};
  // Worked through the formula: (5,4) gives min(4,4)=4; (2,4) gives min(1,4)=1; (5,0) gives
  // min(4,0)=0, raised to 1; (3,8) gives min(2,8)=2.
  for (auto [width, cap, expected] : widths) {
    auto c = canonical_mtp_head_config(mtp_package(width, true, 100), "/pkg", 100, cap);
    ASSERT_TRUE(c) << width << "/" << cap;
    EXPECT_EQ(c->num_speculative_tokens, expected) << width << "/" << cap;
  }
  // Layout, hidden size, hc_mult and output names come straight from the MtpProposal, and the
  // vocab size from the argument.
  auto c = canonical_mtp_head_config(mtp_package(5, true, 100), "/pkg", 100, 4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->head_model, std::filesystem::path("/pkg/heads/mtp.onnx"));
  EXPECT_EQ(c->embedding, WeightSource(TargetInitializer{"embed_tokens"}));
  EXPECT_EQ(c->lm_head, WeightSource(TargetInitializer{"lm_head"}));
  EXPECT_EQ(c->target_hidden_output, "last_hidden");
  EXPECT_EQ(c->target_hidden_layout, TargetHiddenLayout::Bshc);
  EXPECT_EQ(c->hidden_size, 256u);
  EXPECT_EQ(c->hc_mult, 2u);
  EXPECT_EQ(c->mtp_hidden_output, "mtp_out");
  EXPECT_EQ(c->mtp_state_output, "mtp_state");
  EXPECT_EQ(c->vocab_size, 100u);
  EXPECT_FALSE(c->accepted_prefix_kv);
  EXPECT_TRUE(c->proposal_local);

  auto accepted = mtp_package(5, true, 100);
  std::get<md::MtpProposal>(accepted.speculative->proposal_execution).state = md::AcceptedPrefixState{};
  c = canonical_mtp_head_config(accepted, "/pkg", 100, 4);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->accepted_prefix_kv);
  EXPECT_FALSE(c->proposal_local);

  struct Case {
    const char* name;
    md::InferenceMetadata doc;
    std::string error;
  };
  // Each failing document is the valid package with exactly one thing changed, so each error text
  // traces back to one check.
  auto not_mtp = mtp_package(5, true, 100);
  not_mtp.speculative->proposal_execution = md::BlockProposal{};
  auto no_workflow = mtp_package(5, true, 100);
  no_workflow.pipeline.reset();
  auto ghost = mtp_package(5, true, 100);
  ghost.speculative->proposer = "ghost";
  auto adapter = mtp_package(5, true, 100);
  adapter.pipeline->workflow.components["mtp"].implementation = md::AdapterImplementation{"x", "1", std::nullopt};
  std::vector<Case> cases;
  // Empty metadata has no speculative declaration at all, which is refused before anything about
  // the workflow is read.
  cases.push_back({"no declaration", md::InferenceMetadata{}, "MTP loading requires a workflow-native speculative declaration"});
  cases.push_back({"not an MTP proposer", not_mtp,
                   "this package's canonical speculative declaration is not an MTP proposer; select its declared "
                   "proposal executor rather than supplying a legacy MTP sidecar"});
  cases.push_back({"no workflow", no_workflow, "MTP loading requires pipeline.workflow"});
  cases.push_back({"proposer not a component", ghost, "canonical MTP proposer 'ghost' is not a workflow component"});
  cases.push_back({"proposer not ONNX", adapter, "canonical MTP proposer 'mtp' must name an ONNX artifact"});
  // Width 0 and width 1 get different messages; width 2, the smallest width accepted, gives one
  // speculative token in the width table above.
  cases.push_back({"width 0", mtp_package(0, true, 100),
                   "canonical MTP max_proposal_width must reserve one target-guaranteed position"});
  cases.push_back({"width 1", mtp_package(1, true, 100),
                   "canonical MTP max_proposal_width must be at least 2 (one guaranteed target token plus one draft)"});
  for (const auto& k : cases) {
    auto r = canonical_mtp_head_config(k.doc, "/pkg", 100, 4);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().to_string(), k.error) << k.name;
  }
}

TEST(SpeculativeSetup, ChoiceOfTheMtpSource) {
  // The refusal for runtime-requested MTP when the package declares no MTP proposal, whether it
  // declares nothing or declares another proposer.
  const std::string no_canonical =
      "MTP was requested through runtime configuration, but this package declares no canonical MTP proposal "
      "contract. Runtime configuration controls enablement and width only; re-export `inference_metadata` with "
      "speculative.proposal_execution.kind: mtp.";
  auto other = mtp_package(5, true, 100);
  other.speculative->proposal_execution = md::BlockProposal{};
  struct Case {
    const char* name;
    decode::SpeculativeSettings configured;
    md::InferenceMetadata doc;
    bool draft;
    SpeculativeKind kind;
    bool canonical;  // the head config comes from the package
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"mtp without a declaration", mtp_settings(), md::InferenceMetadata{}, false, {}, false, no_canonical});
  cases.push_back({"mtp with another proposer", mtp_settings(), other, false, {}, false, no_canonical});
  // With another proposer declared and nothing configured, a present draft model is used instead.
  cases.push_back({"none with another proposer", decode::SpeculativeNone{}, other, true, SpeculativeKind::DraftModel, false, ""});
  // Explicitly configured MTP accepts a declaration that is not distribution-preserving, while
  // with SpeculativeNone only a preserving declaration turns MTP on by default.
  cases.push_back({"mtp with a canonical declaration", mtp_settings(), mtp_package(5, false, 100), false,
                   SpeculativeKind::Mtp, true, ""});
  cases.push_back({"none with a distribution-preserving declaration", decode::SpeculativeNone{},
                   mtp_package(5, true, 100), false, SpeculativeKind::Mtp, true, ""});
  cases.push_back({"none with a non-preserving declaration loads no head", decode::SpeculativeNone{},
                   mtp_package(5, false, 100), false, SpeculativeKind::None, false, ""});
  // Configured prompt lookup wins over a package's MTP declaration, and no head is built.
  cases.push_back({"prompt lookup beside a declaration", decode::PromptLookupConfig{2, 2}, mtp_package(5, true, 100),
                   false, SpeculativeKind::PromptLookup, false, ""});
  cases.push_back({"canonical without vocab_size", mtp_settings(), mtp_package(5, true, std::nullopt), false, {}, false,
                   "canonical MTP speculation requires model.vocab_size; declare the target vocabulary in package metadata"});
  cases.push_back({"canonical with vocab_size 0", mtp_settings(), mtp_package(5, true, 0), false, {}, false,
                   "canonical MTP speculation requires model.vocab_size; declare the target vocabulary in package metadata"});
  for (const auto& c : cases) {
    // Width 5 with a cap of 4 gives min(4,4)=4 speculative tokens, which the canonical cases
    // expect.
    auto r = choose_speculative_settings(c.configured, c.doc, "/pkg", c.draft, 4);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->kind, c.kind) << c.name;
    if (c.canonical) {
      ASSERT_TRUE(r->mtp_head) << c.name;
      EXPECT_EQ(r->mtp_head->embedding, WeightSource(TargetInitializer{"embed_tokens"})) << c.name;
      // The settings handed on for canonical MTP take the joined head path and carry the embedding
      // as the initializer name "embed_tokens" rather than a file path.
      const auto& s = std::get<decode::MtpSettings>(r->settings);
      EXPECT_EQ(s.head_model, std::filesystem::path("/pkg/heads/mtp.onnx")) << c.name;
      EXPECT_EQ(s.embedding_weights, "embed_tokens") << c.name;
      EXPECT_EQ(s.num_speculative_tokens, 4u) << c.name;
      EXPECT_EQ(s.vocab_size, 100u) << c.name;
      EXPECT_TRUE(s.proposal_local) << c.name;
    }
  }
}

TEST(LoadDisplays, EnumerationTexts) {
  using ort::TensorElementType;
  const std::vector<std::pair<TensorElementType, std::string>> types = {
      {TensorElementType::Float32, "Float32"},       {TensorElementType::Float16, "Float16"},
      {TensorElementType::BFloat16, "BFloat16"},     {TensorElementType::Float8E4M3, "Float8E4M3"},
      {TensorElementType::Float8E5M2, "Float8E5M2"}, {TensorElementType::Int8, "Int8"},
      {TensorElementType::Int16, "Int16"},           {TensorElementType::Int32, "Int32"},
      {TensorElementType::Int64, "Int64"},           {TensorElementType::Uint8, "Uint8"},
      {TensorElementType::Uint16, "Uint16"},         {TensorElementType::Uint32, "Uint32"},
      {TensorElementType::Uint64, "Uint64"},         {TensorElementType::Bool, "Bool"},
  };
  // Each listed element type prints as its enumerator's name.
  for (const auto& [type, text] : types) EXPECT_EQ(load_displays::element_type_debug(type), text);
  EXPECT_EQ(load_displays::hidden_layout_debug(TargetHiddenLayout::Bsh), "Bsh");
  EXPECT_EQ(load_displays::hidden_layout_debug(TargetHiddenLayout::Bshc), "Bshc");
}

// int64_tensor_proto builds a one-dimensional tensor whose single dim is the value count, with the
// values in int64_data and raw_data and float_data left empty.
TEST(LoadDisplays, ProtoBuilders) {
  const std::vector<std::int64_t> values = {3, -1, 9};
  auto t = load_displays::int64_tensor_proto("shape", values);
  EXPECT_EQ(t.name(), "shape");
  ASSERT_EQ(t.dims_size(), 1);
  EXPECT_EQ(t.dims(0), 3);
  EXPECT_EQ(t.data_type(), 7);
  EXPECT_EQ(std::vector<std::int64_t>(t.int64_data().begin(), t.int64_data().end()), values);
  EXPECT_TRUE(t.raw_data().empty());
  EXPECT_EQ(t.float_data_size(), 0);

  // An empty value list still gives one dimension, of size 0.
  auto empty = load_displays::int64_tensor_proto("none", {});
  ASSERT_EQ(empty.dims_size(), 1);
  EXPECT_EQ(empty.dims(0), 0);
  EXPECT_EQ(empty.int64_data_size(), 0);

  onnx::NodeProto node;
  node.set_op_type("Gather");
  node.add_input("x");
  node.add_attribute()->set_name("first");
  // The result keeps the node's op type, inputs and existing attributes in order, and appends the
  // new attribute last with a single integer value and no ints list.
  auto out = load_displays::node_with_int_attribute(node, "axis", -2);
  EXPECT_EQ(out.op_type(), "Gather");
  EXPECT_EQ(out.input_size(), 1);
  ASSERT_EQ(out.attribute_size(), 2);
  EXPECT_EQ(out.attribute(0).name(), "first");
  EXPECT_EQ(out.attribute(1).name(), "axis");
  EXPECT_EQ(out.attribute(1).type(), 2);
  EXPECT_EQ(out.attribute(1).i(), -2);
  EXPECT_EQ(out.attribute(1).ints_size(), 0);
}

}  // namespace
}  // namespace vantro::engine::speculative_setup
