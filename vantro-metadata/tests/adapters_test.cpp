// The `adapters` section through the default validation services: a clean bare-model section and
// one mutation per rule, each with its exact findings in order.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "vantro/metadata/metadata.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {
namespace {

using Names = std::vector<std::string>;

// A minimal document that the clean case expects to yield no findings. It has one target q on
// component model with rank 8 and alpha 16, and one artifact lora_a at index 0 with the same rank
// and alpha. The artifact has a single weight under adapters/lora_a/ that names no format, and one
// binding of q to weight key k with no rank or alpha of its own. The mutation cases treat that
// weight's format as Json, since a later Json weight is reported as its duplicate.
constexpr const char* kBase = R"(schema_version: "v1.8"
adapters:
  application_capability: vantro.adapters@1
  selection: {segments: seg, adapter_counts: cnt, scales: sc, max_adapters: 2}
  target_manifest:
    targets:
      - {id: q, component: model, initializer: wq, node_name: n, output_name: o, activation_dtype: float16, input_features: 16, output_features: 16, rank: 8, alpha: 16}
  artifacts:
    lora_a:
      index: 0
      identity: a
      version: "1"
      rank: 8
      alpha: 16
      dtype: float16
      weights: [{location: adapters/lora_a/w.bin, loader_capability: vantro.adapters.json@1, scale_encoding: alpha_over_rank}]
      bindings: [{target: q, weight_key: k}]
)";

// EXPECT_TRUE is non-fatal, so a parse failure is recorded with its displayed error and a
// default-constructed document is returned, which lets the caller carry on.
InferenceMetadata base() {
  auto doc = read_inference_metadata_yaml(kBase);
  EXPECT_TRUE(doc) << doc.error().display();
  return doc ? std::move(*doc) : InferenceMetadata{};
}

// Runs full validation with the default services and returns the finding messages in emitted
// order. If validation itself fails, the single entry (error) comes back, and it matches none of
// the expected lists.
Names validate(const InferenceMetadata& doc) {
  auto r = validate_inference_metadata(doc, default_validation_services());
  EXPECT_TRUE(r);
  return r ? *r : Names{"(error)"};
}

// Both accessors rely on the layout of kBase and use at(), so an edit that removed lora_a or the
// first target would throw std::out_of_range instead of reading past the end.
AdapterArtifact& art(InferenceMetadata& d) { return d.adapters->artifacts.at("lora_a"); }
LoraTargetDescriptor& target(InferenceMetadata& d) { return d.adapters->target_manifest.targets.at(0); }

// Builds one extra weight entry for the mutation cases. scale_encoding defaults to Baked, and
// config_location keeps its default unless the caller sets it afterwards.
AdapterWeightArtifact weight(AdapterWeightFormat f, std::string location, std::string loader,
                             AdapterScaleEncoding e = AdapterScaleEncoding::Baked) {
  AdapterWeightArtifact w;
  w.format = f;
  w.location = std::move(location);
  w.loader_capability = std::move(loader);
  w.scale_encoding = e;
  return w;
}

// Table-driven: each case applies one edit to a fresh copy of kBase and lists the exact findings
// in the order validation emits them.
TEST(Adapters, SectionRules) {
  // Message prefixes for the single artifact and the first target, prepended to the field paths in
  // the expected lists.
  const std::string A = "adapters.artifacts.lora_a";
  const std::string T = "adapters.target_manifest.targets[0]";
  struct Case {
    const char* name;
    std::function<void(InferenceMetadata&)> edit;
    Names findings;
  };
  const Case cases[] = {
      {"clean", [](auto&) {}, {}},
      {"capability with a leading blank, zero limits, blank selection input",
       [](auto& d) {
         // A single leading blank is enough to fail, so the capability is compared without
         // trimming. cache does not appear in kBase, so its max_entries starts from a default and
         // is forced to zero here. A whitespace-only scales name counts as empty.
         d.adapters->application_capability = " vantro.adapters@1";
         d.adapters->cache.max_entries = 0;
         d.adapters->selection.max_adapters = 0;
         d.adapters->selection.scales = " ";
       },
       {"adapters.application_capability must be vantro.adapters@1",
        "adapters.cache.max_entries must be greater than zero",
        "adapters.selection.max_adapters must be greater than zero", "adapters.selection.scales must not be empty"}},
      {"weight locations outside the folder, loaders and encodings",
       [](auto& d) {
         // w refers into the document, so the pushes below grow lora_a's own weight list and
         // produce indices 1 to 4 in the findings.
         auto& w = art(d).weights;
         // The text begins with adapters/lora_a/, but the .. step leaves that folder, and the
         // expected finding shows the check catches it.
         w[0].location = "adapters/lora_a/../lora_b/w.bin";
         // adapters/lora_ab/ shares the characters adapters/lora_a with the folder but not the
         // slash that follows. The empty loader is reported twice: once for being empty and once
         // for not naming the safetensors loader.
         w.push_back(weight(AdapterWeightFormat::Safetensors, "adapters/lora_ab/w.bin", "",
                            AdapterScaleEncoding::AlphaOverRank));
         // An absolute path lies outside the folder, and ort_genai refuses alpha_over_rank. The
         // presence of this ort_genai weight is what makes binding q require graph_inputs in the
         // last finding.
         w.push_back(weight(AdapterWeightFormat::OrtGenai, "/adapters/lora_a/w.bin", "onnxruntime.lora-adapter@1",
                            AdapterScaleEncoding::AlphaOverRank));
         // bq_peft needs alpha_over_rank and a config_location, so Baked with neither set yields
         // two findings. Its loader name draws none.
         w.push_back(weight(AdapterWeightFormat::BqPeft, "adapters/lora_a/p.bin", "vantro.adapters.bq-peft@1",
                            AdapterScaleEncoding::Baked));
         // A second Json weight after weights[0]. The duplicate-format finding is emitted before
         // the findings for weights[4] itself. Its config_location is both forbidden for Json and
         // outside the folder.
         w.push_back(weight(AdapterWeightFormat::Json, "adapters/lora_a/x.json", "vantro.adapters.json@1"));
         w.back().config_location = "adapters/other/c.json";
       },
       {A + ".weights[0].location must be under package path adapters/lora_a/",
        A + ".weights[1].location must be under package path adapters/lora_a/",
        A + ".weights[1].loader_capability must not be empty",
        A + ".weights[1].loader_capability must be vantro.adapters.safetensors@1 for format Safetensors",
        A + ".weights[2].location must be under package path adapters/lora_a/",
        A + ".weights[2].scale_encoding must be baked for ort_genai",
        A + ".weights[3].scale_encoding must be alpha_over_rank for bq_peft",
        A + ".weights[3] bq_peft requires config_location; other formats forbid it",
        A + ".weights contains duplicate format Json",
        A + ".weights[4] bq_peft requires config_location; other formats forbid it",
        A + ".weights[4].config_location must be under package path adapters/lora_a/",
        A + ".bindings[0].target 'q' requires graph_inputs for an ort_genai weight artifact"}},
      {"binding policies, unknown and repeated targets, repeated weight keys",
       [](auto& d) {
         // Effective values come from the binding when it sets them and from the artifact
         // otherwise. Binding 0 overrides to rank 4 and alpha 0.5, which differ from the target's
         // 8 and 16 and from the slice's 2 and 1e-5, giving four policy findings.
         auto& b = art(d).bindings;
         b[0].rank = 4;
         b[0].alpha = 0.5;
         // A binding to an unknown target draws only the absence finding, and no policy
         // comparisons are reported for it.
         b.push_back(AdapterTargetBinding{"nowhere", "k2", std::nullopt, std::nullopt});
         // Repeats weight key k and target q. Rank 0 and alpha -1 fail both the when-present
         // checks and all four policy comparisons, and the duplicate-target finding comes last in
         // this binding's group.
         b.push_back(AdapterTargetBinding{"q", "k", std::uint64_t{0}, -1.0});
         // The slice's rank and alpha form a second policy that every binding to q must match, as
         // binding 0's findings show.
         target(d).output_slice = LoraTargetSlice{"v", 0, 16, std::uint64_t{2}, 1e-5};
       },
       {A + ".bindings[0] effective rank 4 violates target policy Some(8)",
        A + ".bindings[0] effective alpha 0.5 violates target policy Some(16.0)",
        A + ".bindings[0] effective rank 4 violates output-slice policy Some(2)",
        A + ".bindings[0] effective alpha 0.5 violates output-slice policy Some(1e-5)",
        A + ".bindings[1].target 'nowhere' is absent from adapters.target_manifest",
        A + ".bindings[2] declares duplicate weight_key 'k'",
        A + ".bindings[2].rank must be greater than zero when present",
        A + ".bindings[2].alpha must be finite and greater than zero when present",
        A + ".bindings[2] effective rank 0 violates target policy Some(8)",
        A + ".bindings[2] effective alpha -1 violates target policy Some(16.0)",
        A + ".bindings[2] effective rank 0 violates output-slice policy Some(2)",
        A + ".bindings[2] effective alpha -1 violates output-slice policy Some(1e-5)",
        A + ".bindings[2] declares duplicate target 'q'"}},
      {"targets: slice beyond the features, graph inputs, a component other than model, repeats",
       [](auto& d) {
         // Offset 12 plus width 8 is 20, which is past output_features 16, so the slice range
         // fails.
         target(d).output_slice = LoraTargetSlice{"v", 12, 8, std::nullopt, std::nullopt};
         // The optional scale name repeats a, which breaks distinctness.
         target(d).graph_inputs = LoraGraphInputBinding{"a", "b", std::string("a")};
         // float64 is refused as an activation dtype, and the NaN alpha on the next line fails the
         // finiteness check.
         target(d).activation_dtype = "float64";
         target(d).alpha = std::nan("");
         // second is copied after the edits above, so it inherits float64, NaN and id q. It then
         // drops the slice and graph inputs and gets component decoder and zero input_features.
         auto second = target(d);
         second.component = "decoder";
         second.output_slice.reset();
         second.graph_inputs.reset();
         second.input_features = 0;
         d.adapters->target_manifest.targets.push_back(second);
         // third repeats targets[1] exactly, so only targets[2] is reported as a duplicate
         // component/initializer/slice binding. targets[1] differs from targets[0] in component
         // and slice, so it is not reported.
         auto third = d.adapters->target_manifest.targets[1];
         d.adapters->target_manifest.targets.push_back(third);
       },
       {T + ".activation_dtype 'float64' must be a floating-point tensor dtype",
        T + ".alpha must be finite and greater than zero when present",
        T + ".output_slice role must be non-empty and its range must be within output_features",
        T + ".graph_inputs must contain distinct non-empty a/b/optional-scale input names",
        "adapters.target_manifest.targets[1].id 'q' is duplicated",
        "adapters.target_manifest.targets[1] input_features and output_features must be greater than zero",
        "adapters.target_manifest.targets[1].activation_dtype 'float64' must be a floating-point tensor dtype",
        "adapters.target_manifest.targets[1].alpha must be finite and greater than zero when present",
        "adapters.target_manifest.targets[1].component must be 'model' for bare-model metadata",
        "adapters.target_manifest.targets[2].id 'q' is duplicated",
        "adapters.target_manifest.targets[2] duplicates a resolved component/initializer/slice binding",
        "adapters.target_manifest.targets[2] input_features and output_features must be greater than zero",
        "adapters.target_manifest.targets[2].activation_dtype 'float64' must be a floating-point tensor dtype",
        "adapters.target_manifest.targets[2].alpha must be finite and greater than zero when present",
        "adapters.target_manifest.targets[2].component must be 'model' for bare-model metadata",
        // bindings find the last target of an id
        A + ".bindings[0] effective alpha 16 violates target policy Some(NaN)"}},
      {"artifact indices 0 and 2, a repeated identity, an invalid alpha and dtype",
       [](auto& d) {
         // b is a copy of lora_a, so it keeps identity a and version 1, which duplicates a@1, and
         // keeps its binding to q. Moving its weight to adapters/lora_b/ keeps the location check
         // quiet under the new key.
         auto b = art(d);
         b.index = 2;
         // Artifact alpha 0 fails its own check. Because the binding sets no alpha, 0 also becomes
         // the binding's effective alpha and is compared against the target's 16.
         b.alpha = 0;
         b.dtype = "half";
         b.weights[0].location = "adapters/lora_b/w.bin";
         // An empty producer is refused even though source and revision are both absent.
         b.provenance = AdapterProvenance{"", std::nullopt, std::nullopt};
         // Adding an artifact at index 2 leaves indices {0, 2}. The contiguity finding is reported
         // after all the per-artifact findings.
         d.adapters->artifacts["lora_b"] = b;
       },
       {"adapters.artifacts.lora_b.provenance producer and present source/revision values must not be empty",
        "adapters.artifacts.lora_b duplicates adapter identity a@1",
        "adapters.artifacts.lora_b.alpha must be finite and greater than zero",
        "adapters.artifacts.lora_b.dtype 'half' must be a floating-point adapter dtype",
        "adapters.artifacts.lora_b.bindings[0] effective alpha 0 violates target policy Some(16.0)",
        "adapters artifact indices must be contiguous from zero; found {0, 2}"}},
  };
  // Each iteration rebuilds the document, so edits never carry over between cases. SCOPED_TRACE
  // names the case in any failure, and the vector comparison is order-sensitive, with the actual
  // findings printed one per line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = base();
    c.edit(d);
    Names got = validate(d);
    EXPECT_EQ(got, c.findings) << fmt::format("{}", fmt::join(got, "\n"));
  }
}

// Calls validate_adapters directly with a workflow pointer. This reaches the checks against
// workflow inputs and overlay components, which the section cases above never exercise.
TEST(Adapters, ParameterOverlaysAgainstTheTargetManifest) {
  auto d = base();
  // emplace creates the pipeline. Its workflow declares no inputs, so each of the three selection
  // names in kBase is reported as undeclared, ahead of the overlay findings.
  auto& w = d.pipeline.emplace().workflow;
  auto& model = w.components["model"];
  model.implementation = OnnxImplementation{"model.onnx"};
  // Builds a component implemented by the vantro.parameter-overlay adapter. Its contract
  // parameters name the component and the parameter it overlays.
  auto overlay = [](std::map<std::string, ScalarValue> parameters) {
    WorkflowComponent c;
    c.implementation = AdapterImplementation{"vantro.parameter-overlay", "1", std::nullopt};
    c.contract = ComponentContract{"vantro.parameter-overlay", "9", EquivalenceClass::Semantic, {}, std::move(parameters)};
    return c;
  };
  // model.wq matches target q's component and initializer, so component a draws no finding.
  w.components["a"] = overlay({{"component", std::string("model")}, {"parameter", std::string("wq")}});
  // A blank component string and an integer parameter each fail the non-empty string requirement,
  // giving two findings for b.
  w.components["b"] = overlay({{"component", std::string(" ")}, {"parameter", std::int64_t{3}}});
  // wk is a non-empty string, but no target on model has initializer wk, so the overlay names an
  // undeclared adapter parameter.
  w.components["c"] = overlay({{"component", std::string("model")}, {"parameter", std::string("wk")}});
  Findings out;
  validate_adapters(*d.adapters, &w, out);
  EXPECT_EQ(out, (Names{"adapters.selection.segments 'seg' references an undeclared workflow input",
                        "adapters.selection.adapter_counts 'cnt' references an undeclared workflow input",
                        "adapters.selection.scales 'sc' references an undeclared workflow input",
                        "workflow parameter overlay component 'b' must declare non-empty string parameter 'component'",
                        "workflow parameter overlay component 'b' must declare non-empty string parameter 'parameter'",
                        "workflow parameter overlay component 'c' targets undeclared adapter parameter 'model.wk'"}));
}

}  // namespace
}  // namespace vantro::metadata
