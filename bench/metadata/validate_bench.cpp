// Loading and validating an inference-metadata document with a long workflow: the load (raw pass
// and typed read) and the semantic validation of documents of 250 to 1,000 loop steps (about 1 MB
// at 1,000), against the typed read alone in the same run (the baseline). Validation time per
// step shows whether it grows linearly.
// Usage: metadata-validate-bench
#include <fmt/format.h>

#include <string>

#include "bench_harness.hpp"
#include "vantro/metadata/load.hpp"
#include "vantro/metadata/metadata.hpp"
#include "vantro/metadata/validate.hpp"
#include "vantro/metadata/workflow_pass.hpp"

using namespace vantro;

namespace {

// A v1.8 workflow of `n` loop steps, each invoking its own component and emitting into `tokens`.
std::string workflow_document(std::size_t n) {
  // One entry per index goes into each part, so a document has n inputs, n components and n loop
  // steps.
  std::string inputs, components, steps;
  for (std::size_t i = 0; i < n; ++i) {
    // Each input's padded `seq` dimension takes its valid lengths from `len_{i}`.
    inputs += fmt::format(
        "      in_{0}:\n        contract: {{dtype: int64, shape: [batch, seq], batch_layout: {{kind: request_aligned, "
        "axis: 0}}, padding: [{{dimension: seq, valid_lengths: len_{0}}}]}}\n        role: {{kind: runtime, version: "
        "\"1\", role: prompt_tokens}}\n        source: {{kind: request}}\n",
        i);
    components += fmt::format(
        "      comp_{0}:\n        implementation: {{kind: onnx, artifact: model_{0}.onnx}}\n        ports:\n"
        "          inputs: {{x: {{dtype: int64, shape: [batch, seq]}}}}\n          outputs: {{y: {{dtype: float32, "
        "shape: [batch, seq, 32]}}}}\n          roles: {{x: token_ids, y: logits}}\n        contract: {{id: "
        "vantro.autoregressive-decode, version: \"1\"}}\n",
        i);
    // Step i invokes `comp_i` with `in_i` and appends `out_i` to the `tokens` output that the
    // header declares.
    steps += fmt::format(
        "      - kind: loop\n        steps:\n          - {{kind: invoke, component: comp_{0}, inputs: {{x: in_{0}}}, "
        "outputs: {{y: out_{0}}}}}\n          - {{kind: emit, value: out_{0}, output: tokens, mode: append}}\n"
        "        continue_when: active\n        max_iterations: limit\n",
        i);
  }
  // The generation override refers to `in_0`, an input that is only generated when n is at least
  // 1.
  return "schema_version: \"v1.8\"\npackage:\n  tokenizer:\n    special_tokens: {eos_token_id: [2, 3]}\n"
         "generation:\n  overrides:\n    temperature: {input: in_0, constraint: {minimum: 0, maximum: 2}}\n"
         "pipeline:\n  workflow:\n    manifest: {}\n    publication_mode: commit_only\n    outputs:\n      tokens:\n"
         "        contract: {dtype: int64, shape: [batch, generated]}\n        role: tokens\n        family: {kind: "
         "events}\n        stage: post_adapter\n    inputs:\n" +
         inputs + "    components:\n" + components + "    steps:\n" + steps;
}

}  // namespace

int main() {
  // At 1,000 steps the document is about 1 MB.
  for (std::size_t n : {250, 500, 1000}) {
    const std::string text = workflow_document(n);
    // The document is parsed once outside the timing, and this same `doc` is validated in the
    // timed loop.
    auto doc = metadata::parse_inference_metadata_text(text, "yaml");
    if (!doc) {
      fmt::print(stderr, "{}\n", doc.error().display());
      return 1;
    }
    const auto services = metadata::default_validation_services();
    // This untimed validation supplies the findings count that is reported below; a failure exits
    // with 1.
    auto findings = metadata::validate_inference_metadata(*doc, services);
    if (!findings) return 1;
    // The baseline is the typed read alone (`read_inference_metadata`). The load figure below also
    // includes the raw pass of `parse_inference_metadata_text`.
    const double typed = bench::best_seconds(5, [&] {
      bench::keep(metadata::read_inference_metadata(text, metadata::DocumentFormat::Yaml));
    });
    const double load = bench::best_seconds(5, [&] { bench::keep(metadata::parse_inference_metadata_text(text, "yaml")); });
    // Validation gets seven runs against five for the reads. It reuses the parsed document and the
    // services each time.
    const double validate = bench::best_seconds(7, [&] { bench::keep(metadata::validate_inference_metadata(*doc, services)); });
    bench::Report("metadata-validate-bench", fmt::format("load_steps_{}", n), load * 1e3, "ms")
        .baseline("typed_read", typed * 1e3)
        .field("bytes", static_cast<double>(text.size()))
        .print();
    // `us_per_step` is the validation time in seconds times 1e6 divided by n; for example, 2 ms
    // over 1,000 steps gives 2 us.
    bench::Report("metadata-validate-bench", fmt::format("validate_steps_{}", n), validate * 1e3, "ms")
        .baseline("typed_read", typed * 1e3)
        .field("us_per_step", validate * 1e6 / static_cast<double>(n))
        .field("findings", static_cast<double>(findings->size()))
        .print();
  }
  return 0;
}
