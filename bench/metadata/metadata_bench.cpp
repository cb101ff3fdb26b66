// Reading a realistic 1 MB inference-metadata document into its records, in YAML and in JSON,
// against reading the same text into a generic value tree in the same run (the baseline).
// Usage: metadata-bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "vantro/document/json.hpp"
#include "vantro/metadata/metadata.hpp"

using namespace vantro;

namespace {

// A workflow with many components, inputs, state cells and steps: about `target` bytes of YAML.
std::string metadata_yaml(std::size_t target) {
  std::string inputs, components, state, steps;
  // The loop checks the combined size of the four parts before each entry, so the text stops
  // growing at the first index where it reaches `target`. It can overshoot by up to one entry of
  // each part, and the header added at the end adds a few more bytes.
  for (std::size_t i = 0; inputs.size() + components.size() + state.size() + steps.size() < target; ++i) {
    // Doubled braces are literal braces in fmt, so `{{dtype: ...}}` emits a YAML flow mapping,
    // while `{0}` inserts the index `i`.
    inputs += fmt::format(
        "      in_{0}:\n        contract: {{dtype: int64, shape: [batch, seq_{0}], batch_layout: {{kind: "
        "request_aligned, axis: 0}}}}\n        role: {{kind: runtime, version: \"1\", role: prompt_tokens}}\n"
        "        source: {{kind: request}}\n        required: false\n        default: [1, 2.5, text, true]\n",
        i);
    // `{1}` is `i % 512`, so the middle dimension and `layers` cycle through 0 to 511; for
    // example, i = 600 gives 88.
    components += fmt::format(
        "      comp_{0}:\n        implementation: {{kind: onnx, artifact: model_{0}.onnx}}\n        ports:\n"
        "          inputs:\n            x: {{dtype: float16, shape: [batch, {1}, 64]}}\n          outputs:\n"
        "            y: {{dtype: float16, shape: [batch, {1}, 64]}}\n        contract: {{id: c, version: \"1\", "
        "parameters: {{scale: 0.5, layers: {1}}}}}\n",
        i, i % 512);
    state += fmt::format(
        "      cell_{0}:\n        contract: {{dtype: float16, shape: [batch, 2, past, 64]}}\n        scope: session\n"
        "        initializer: init_{0}\n        recurrence: {{kind: growing, axis: 2, increment: step, max: limit}}\n",
        i);
    steps += fmt::format(
        "      - kind: loop\n        steps:\n          - {{kind: invoke, component: comp_{0}, inputs: {{x: in_{0}}}, "
        "outputs: {{y: out_{0}}}}}\n          - {{kind: emit, value: out_{0}, output: tokens, mode: append, axis: "
        "1}}\n        continue_when: active\n        max_iterations: limit\n        carried: [{{cell: cell_{0}, "
        "next: out_{0}}}]\n",
        i);
  }
  // The generated entries are indented six spaces so they nest under the four-space section keys
  // of `pipeline.workflow`, in the order inputs, components, state, steps.
  return "schema_version: \"1.2\"\nmodel:\n  max_sequence_length: 4096\n  vocab_size: 32000\npipeline:\n  workflow:\n"
         "    manifest: {}\n    inputs:\n" +
         inputs + "    components:\n" + components + "    state:\n" + state + "    steps:\n" + steps;
}

template <class F>
double best_ms(int runs, F&& f) {
  // Starting at 1e100 makes the first run's time always become the best.
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    // Only the minimum over all runs is kept, not the mean.
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  // 1 << 20 is 1,048,576 bytes.
  std::string yaml = metadata_yaml(1 << 20);
  auto record = metadata::read_inference_metadata(yaml, metadata::DocumentFormat::Yaml);
  // An untimed read first, so the timing loops never measure an error path.
  if (!record) {
    fmt::print(stderr, "{}\n", record.error().text());
    return 1;
  }
  // The JSON text is written from the records, so both formats describe the same content.
  auto json = metadata::write_metadata_json(*record);
  if (!json) return 1;
  const int runs = 7;
  double yaml_records = best_ms(runs, [&] { (void)metadata::read_inference_metadata(yaml, metadata::DocumentFormat::Yaml); });
  double yaml_tree = best_ms(runs, [&] { (void)document::read_yaml<document::Value>(yaml); });
  double json_records = best_ms(runs, [&] { (void)metadata::read_inference_metadata(*json, metadata::DocumentFormat::Json); });
  double json_tree = best_ms(runs, [&] { (void)document::parse_json(*json); });
  double write = best_ms(runs, [&] { (void)metadata::write_metadata_json(*record); });
  // A ratio above 1 means reading into records took longer than building the value tree.
  fmt::print("metadata yaml {:.2f} MB: records {:.1f} ms, value tree {:.1f} ms, ratio {:.2f}x\n",
             yaml.size() / 1e6, yaml_records, yaml_tree, yaml_records / yaml_tree);
  fmt::print("metadata json {:.2f} MB: records {:.1f} ms, value tree {:.1f} ms, ratio {:.2f}x\n",
             json->size() / 1e6, json_records, json_tree, json_records / json_tree);
  fmt::print("metadata canonical json write: {:.1f} ms\n", write);
  return 0;
}
