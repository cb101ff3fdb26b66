// The workflow pass run through the default validation services.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "vantro/metadata/metadata.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {
namespace {

using Names = std::vector<std::string>;

Findings validate_default(const InferenceMetadata& doc) {
  auto r = validate_inference_metadata(doc, default_validation_services());
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : Findings{"(error)"};
}

InferenceMetadata bare_decoder() {
  auto doc = read_inference_metadata_yaml(metadata_test::fixture("bare_decoder/inference_metadata.yaml"));
  EXPECT_TRUE(doc) << doc.error().display();
  return doc ? std::move(*doc) : InferenceMetadata{};
}

TEST(WorkflowPass, BareDecoderFixtureGoldenFindings) {
  EXPECT_EQ(validate_default(bare_decoder()), Names{});
  auto doc = bare_decoder();
  doc.pipeline->workflow.outputs.at("tokens").family = EventsFamily{};
  EXPECT_EQ(validate_default(doc),
            (Names{"pipeline.workflow.steps[0].steps[1] selects Append for output 'tokens', but its declared family "
                   "Events does not permit that operation"}));
}

TEST(WorkflowPass, LoweringFailureStopsThePassAndKeepsEarlierFindings) {
  auto doc = bare_decoder();
  doc.pipeline->workflow.outputs.at("tokens").family = EventsFamily{};
  auto& loop = std::get<LoopStep>(doc.pipeline->workflow.steps.at(0));
  loop.steps.push_back(InvokeStep{"no_such_component", {}, {}});
  Findings f = validate_default(doc);
  ASSERT_EQ(f.size(), 2u) << fmt::format("{}", fmt::join(f, "\n"));
  EXPECT_NE(f[0].find("does not permit that operation"), std::string::npos);
  EXPECT_TRUE(f[1].starts_with("pipeline.workflow lowering failed: ")) << f[1];
}

DecoderAbi base_abi() {
  DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.attention_mask_input = "attention_mask";
  abi.logits_output = "logits";
  return abi;
}

TEST(WorkflowPass, AuthoredDecoderWorkflowsAreClean) {
  struct Case {
    const char* name;
    void (*edit)(DecoderAbi&);
  };
  const Case cases[] = {
      {"no kv", [](DecoderAbi&) {}},
      {"kv",
       [](DecoderAbi& a) {
         a.kv_inputs = Names{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key",
                             "past_key_values.1.value"};
         a.kv_outputs = Names{"present.0.key", "present.0.value", "present.1.key", "present.1.value"};
       }},
      {"static cache",
       [](DecoderAbi& a) {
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
    ctx.max_length = 128;
    auto w = author_decoder_workflow(abi, "model.onnx", ctx);
    ASSERT_TRUE(w) << w.error().text();
    InferenceMetadata doc;
    doc.schema_version = "v1.8";
    doc.pipeline.emplace().workflow = std::move(*w);
    EXPECT_EQ(validate_default(doc), Names{});
  }
}

}  // namespace
}  // namespace vantro::metadata
