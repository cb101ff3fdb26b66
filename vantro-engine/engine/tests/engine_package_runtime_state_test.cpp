// The runtime state of a pipeline package (tests/fixtures/workflow_package.py): component port
// descriptions and decoded models, the package tokenizer and named tokenizers, each read once;
// the first failure ends the build with its text. Also the package sections that reach the
// pipeline, and a package whose component is in protobuf text format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "test_files.hpp"
#include "engine/load/package_load.hpp"
#include "engine/load/runtime_state.hpp"
#include "engine/load/package_pipeline.hpp"
#include "vantro/engine/engine.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/runtime_config/runtime_config.hpp"
#include "requests.hpp"

namespace vantro::engine {
namespace {

using test_files::read_file;
using test_files::write_file;
using test_files::PackageCopy;

namespace fs = std::filesystem;
using ort::TensorElementType;

fs::path fixtures() { return fs::path(VANTRO_FIXTURES_DIR); }
fs::path package_dir() { return fixtures() / "workflow-package"; }

ort::SessionConfig session_config() { return ort::default_session_config(runtime_config::RuntimeConfig{}); }

// Throws with the error's display text, so a broken fixture stops the test instead of yielding an
// empty package.
load::PipelinePackage load_package(const fs::path& dir) {
  auto package = load::load_pipeline_package(dir, EngineDecodeBackend::Ort);
  if (!package) throw std::runtime_error(package.error().display());
  return std::move(*package);
}

// A comparable name/shape/type triple, so that lists of graph inputs and outputs can be checked
// with EXPECT_EQ and printed on mismatch.
struct Port {
  std::string name;
  std::vector<std::int64_t> shape;
  TensorElementType type;
};

// Projects each GraphIoInfo onto a Port, keeping the graph's order.
std::vector<Port> ports(const std::vector<ort::GraphIoInfo>& infos) {
  std::vector<Port> out;
  for (const auto& i : infos) out.push_back({i.name, i.shape, i.element_type});
  return out;
}

bool operator==(const Port& a, const Port& b) { return a.name == b.name && a.shape == b.shape && a.type == b.type; }
// Printer used by gtest in failure messages. The element type is printed as its integer value.
std::ostream& operator<<(std::ostream& os, const Port& p) {
  os << p.name << " [";
  for (auto d : p.shape) os << d << ' ';
  return os << "] " << static_cast<int>(p.type);
}

// Keys in the map's iteration order. The expected lists in the tests are alphabetical, so the
// comparisons rely on the maps iterating in key order.
std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [name, value] : map) out.push_back(name);
  return out;
}

// Encodes with the second argument false and widens each id to TokenId. It throws if the tokenizer
// returns no encoding.
std::vector<TokenId> encode(const lexmint::Tokenizer& tokenizer, const std::string& text) {
  auto encoding = tokenizer.encode(text, false);
  if (!encoding) throw std::runtime_error("encoding failed");
  std::vector<TokenId> ids;
  for (auto id : encoding->ids()) ids.push_back(static_cast<TokenId>(id));
  return ids;
}

// Initializes the runtime state of the unmodified fixture package. It checks the port descriptions
// and decoded graphs of all three components, and the package tokenizer.
TEST(PipelineRuntimeState, DescribesEveryComponentAndLoadsTheTokenizer) {
  auto state = load::init_pipeline_runtime_state(load_package(package_dir()), session_config());
  ASSERT_TRUE(state) << state.error().display();

  // Component names in key order; both the port map and the model map must hold exactly these.
  const std::vector<std::string> names{"embed", "lm", "pick"};
  EXPECT_EQ(keys(state->component_ports), names);
  EXPECT_EQ(keys(state->component_models), names);
  // Initializers are not ports; symbolic extents are -1.
  const auto& pick = state->component_ports.at("pick");
  EXPECT_EQ(ports(pick.inputs), (std::vector<Port>{{"logits", {-1, -1, 24}, TensorElementType::Float32},
                                                   {"sequence", {-1, -1}, TensorElementType::Int64}}));
  EXPECT_EQ(ports(pick.outputs), (std::vector<Port>{{"token", {-1, 1}, TensorElementType::Int64},
                                                    {"next_sequence", {-1, -1}, TensorElementType::Int64},
                                                    {"active", {-1}, TensorElementType::Bool}}));
  EXPECT_EQ(state->component_ports.at("embed").input_names, std::vector<std::string>{"input_ids"});
  EXPECT_EQ(state->component_ports.at("lm").output_names, std::vector<std::string>{"logits"});
  // Each decoded model is the component's own graph.
  for (const auto& name : names) EXPECT_EQ(state->component_models.at(name).graph().name(), name);
  // Five nodes in the lm graph confirms that the decoded model is the full component graph.
  EXPECT_EQ(state->component_models.at("lm").graph().node_size(), 5);

  ASSERT_TRUE(state->tokenizer);
  // The fixture vocabulary maps word "wN" to id N, so "w3 w7 w1" encodes to 3, 7, 1.
  EXPECT_EQ(encode(state->tokenizer->tokenizer, "w3 w7 w1"), (std::vector<TokenId>{3, 7, 1}));
  EXPECT_TRUE(state->named_tokenizers.empty());
  // The runtime state keeps the package it was built from, including the directory it was loaded
  // from.
  EXPECT_EQ(state->package.model_dir, package_dir());
}

// Adds two named tokenizers to a loaded package and checks that each is loaded and reachable under
// its own name, separately from the package tokenizer.
TEST(PipelineRuntimeState, LoadsNamedTokenizersUnderTheirNames) {
  PackageCopy copy("named");
  auto words = read_file(copy.dir() / "tokenizer.json");
  // A second vocabulary: the same words with their ids reversed.
  std::string reversed = words;
  // Rewrites each of the 24 entries "wi": i to "wi": 23-i. For example, w0 becomes 23 and w5
  // becomes 18, which is the encoding expected of "reversed" below.
  for (int i = 0; i < 24; ++i) {
    const auto from = "\"w" + std::to_string(i) + "\": " + std::to_string(i);
    const auto at = reversed.find(from);
    // Each word must appear with its own id in the fixture; otherwise the reversal would not hold.
    ASSERT_NE(at, std::string::npos) << from;
    reversed.replace(at, from.size(), "\"w" + std::to_string(i) + "\": " + std::to_string(23 - i) + " ");
  }
  write_file(copy.dir() / "reversed.json", reversed);
  auto package = load_package(copy.dir());
  package.named_tokenizer_paths.emplace("reversed", copy.dir() / "reversed.json");
  package.named_tokenizer_paths.emplace("same", copy.dir() / "tokenizer.json");
  // The named paths are added after the package has loaded, so only init_pipeline_runtime_state
  // reads them.
  auto state = load::init_pipeline_runtime_state(std::move(package), session_config());
  ASSERT_TRUE(state) << state.error().display();
  // "same" names the package's own tokenizer file, and it is still loaded as a separate named
  // entry.
  EXPECT_EQ(keys(state->named_tokenizers), (std::vector<std::string>{"reversed", "same"}));
  EXPECT_EQ(encode(state->named_tokenizers.at("reversed").tokenizer, "w0 w5"), (std::vector<TokenId>{23, 18}));
  EXPECT_EQ(encode(state->named_tokenizers.at("same").tokenizer, "w0 w5"), (std::vector<TokenId>{0, 5}));
  // The package tokenizer keeps its original ids despite the reversed vocabulary added beside it.
  EXPECT_EQ(encode(state->tokenizer->tokenizer, "w0 w5"), (std::vector<TokenId>{0, 5}));
}

// Each case breaks one input of a freshly loaded package. The build must then fail with exactly
// the first error in read order.
TEST(PipelineRuntimeState, FirstFailureEndsTheBuild) {
  struct Case {
    const char* name;
    // Changes the copy after its package was loaded; "{dir}" in `error` stands for the copy.
    std::function<void(PackageCopy&, load::PipelinePackage&)> change;
    std::string error;
  };
  // Well-formed JSON whose "model" is a number; the tokenizer reader rejects it at column 30.
  const auto bad_json = [](const fs::path& path) { write_file(path, "{\"version\": \"1.0\", \"model\": 7}"); };
  const Case cases[] = {
      {"missing component file", [](PackageCopy& p, load::PipelinePackage&) { fs::remove(p.dir() / "lm.onnx"); },
       "Invalid argument: failed to read model file {dir}/lm.onnx: No such file or directory"},
      {"undecodable component",
       [](PackageCopy& p, load::PipelinePackage&) { write_file(p.dir() / "lm.onnx", "not a model"); }, "Invalid argument: failed to parse ONNX model {dir}/lm.onnx for graph I/O: failed to parse ONNX protobuf: failed to decode Protobuf message: ModelProto.<field 13>: invalid wire type 6"},
      {"undecodable text-format component",
       [](PackageCopy& p, load::PipelinePackage& package) {
         // A text-format file cut off inside a string value. The component artifact for lm is
         // redirected to it, so the textproto path is exercised.
         write_file(p.dir() / "lm.onnx.textproto", "graph { node { op_type: ");
         package.component_artifacts.at("lm") = p.dir() / "lm.onnx.textproto";
       },
       "Invalid argument: failed to convert textproto model {dir}/lm.onnx.textproto: ONNX TextProto error: 1:25: Expected string, got: "},
      {"components come before the tokenizer",
       [&](PackageCopy& p, load::PipelinePackage&) {
         // Both the embed model and the tokenizer are broken. The reported error names embed.onnx,
         // which shows that components are read before the tokenizer.
         fs::remove(p.dir() / "embed.onnx");
         bad_json(p.dir() / "tokenizer.json");
       },
       "Invalid argument: failed to read model file {dir}/embed.onnx: No such file or directory"},
      {"bad package tokenizer", [&](PackageCopy& p, load::PipelinePackage&) { bad_json(p.dir() / "tokenizer.json"); },
       "Tokenizer error: {dir}/tokenizer.json: data did not match any variant of untagged enum ModelUntagged at line 1 column 30"},
      {"missing named tokenizer",
       [](PackageCopy& p, load::PipelinePackage& package) {
         package.named_tokenizer_paths.emplace("extra", p.dir() / "extra.json");
       },
       "Tokenizer error: cannot open {dir}/extra.json: No such file or directory; check that the file exists and is readable"},
      {"first bad named tokenizer wins",
       [&](PackageCopy& p, load::PipelinePackage& package) {
         // b.json is invalid JSON and c.json has the wrong shape. The entries are inserted in the
         // order c, b, a, yet b's error is expected, so named tokenizers are read in key order,
         // not insertion order.
         write_file(p.dir() / "b.json", "[");
         bad_json(p.dir() / "c.json");
         package.named_tokenizer_paths.emplace("c", p.dir() / "c.json");
         package.named_tokenizer_paths.emplace("b", p.dir() / "b.json");
         package.named_tokenizer_paths.emplace("a", p.dir() / "tokenizer.json");
       },
       "Tokenizer error: {dir}/b.json: invalid type: sequence, expected struct Tokenizer at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so one case's changes never reach the next.
    PackageCopy copy("failure");
    auto package = load_package(copy.dir());
    // The change is applied after load_pipeline_package succeeded, so every failure comes from
    // init_pipeline_runtime_state.
    c.change(copy, package);
    auto state = load::init_pipeline_runtime_state(std::move(package), session_config());
    ASSERT_FALSE(state);
    auto expected = c.error;
    // Replaces every five-character "{dir}" placeholder with the copy's path.
    for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, copy.dir().string());
    EXPECT_EQ(state.error().display(), expected);
  }
}

// Request inputs of adapter selection and an adapter service over the lm component's `mix`.
constexpr const char* kAdapterInputs = R"(
    "request.adapter_segments": {"contract": {"dtype": "int64", "shape": ["batch", 2], "optional": false,
      "batch_layout": {"kind": "request_aligned", "axis": 0}, "padding": []},
      "role": {"kind": "runtime", "version": "1.0", "role": "adapter_segments"}, "source": {"kind": "request"},
      "required": true, "externally_suppliable": false},
    "request.adapter_counts": {"contract": {"dtype": "int64", "shape": ["batch"], "optional": false,
      "batch_layout": {"kind": "request_aligned", "axis": 0}, "padding": []},
      "role": {"kind": "runtime", "version": "1.0", "role": "adapter_counts"}, "source": {"kind": "request"},
      "required": true, "externally_suppliable": false},
    "request.adapter_scales": {"contract": {"dtype": "float32", "shape": ["batch", 2], "optional": false,
      "batch_layout": {"kind": "request_aligned", "axis": 0}, "padding": []},
      "role": {"kind": "runtime", "version": "1.0", "role": "adapter_scales"}, "source": {"kind": "request"},
      "required": true, "externally_suppliable": false},)";
// Adapter section spliced in after schema_version. Its selection names refer to the three request
// inputs in kAdapterInputs, and its single target is the lm component's `mix` initializer.
constexpr const char* kAdapterService = R"(
  "adapters": {
    "target_manifest": {"targets": [{"id": "mix.0", "component": "lm", "initializer": "mix", "layer_index": 0,
      "node_name": "mix_matmul", "output_name": "projected", "activation_dtype": "fp32", "input_features": 8,
      "output_features": 8, "rank": 2, "alpha": 4}]},
    "discovery_fallback": "tooling_only",
    "selection": {"segments": "request.adapter_segments", "adapter_counts": "request.adapter_counts",
                  "scales": "request.adapter_scales", "max_adapters": 2},
    "application_capability": "vantro.adapters@1",
    "artifacts": {"style": {"index": 0, "identity": "style", "version": "1", "rank": 2, "alpha": 4, "dtype": "float32",
      "weights": [{"location": "adapters/style/w.json", "loader_capability": "vantro.adapters.json@1",
                   "scale_encoding": "alpha_over_rank"}],
      "bindings": [{"target": "mix.0", "weight_key": "mix"}]}},
    "cache": {"max_entries": 3},
    "planning": {"stable_buffers": false}
  },)";

// The package's adapter service travels from its document to the pipeline; a package without one
// leaves the pipeline without a service.
TEST(PipelineRuntimeState, AdapterServiceReachesThePipeline) {
  // edit_metadata replaces a marker in the package metadata with the marker plus the extra text.
  // The adapter inputs and the adapter section are therefore both inserted.
  PackageCopy copy("adapters");
  copy.edit_metadata("\"inputs\": {", std::string("\"inputs\": {") + kAdapterInputs);
  copy.edit_metadata("\"schema_version\": \"v1.2\",", std::string("\"schema_version\": \"v1.2\",") + kAdapterService);
  auto package = load::load_pipeline_package(copy.dir(), EngineDecodeBackend::Ort);
  ASSERT_TRUE(package) << package.error().display();
  ASSERT_TRUE(package->adapters);
  EXPECT_EQ(package->adapters->cache.max_entries, 3u);
  EXPECT_EQ(package->adapters->artifacts.count("style"), 1u);
  // Adding adapters must not make a preprocessing section appear.
  EXPECT_FALSE(package->preprocessing);

  // A full workflow load must carry the adapter service unchanged, equal to what the package
  // document parsed, together with the package root.
  auto loaded = workflow::load_workflow_pipeline(copy.dir(), EngineConfig{}, session_config());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(loaded->pipeline->adapter_service);
  EXPECT_EQ(*loaded->pipeline->adapter_service, *package->adapters);
  EXPECT_EQ(loaded->pipeline->package_root, copy.dir());

  // The unmodified fixture yields a pipeline with neither an adapter service nor preprocessing.
  auto plain = workflow::load_workflow_pipeline(package_dir(), EngineConfig{}, session_config());
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(plain->pipeline->adapter_service);
  EXPECT_FALSE(plain->pipeline->preprocessing);
}

using test_requests::token_request;

// A text-format component is described, decoded and run like its binary form.
TEST(PipelineRuntimeState, TextFormatComponentMatchesItsBinaryForm) {
  // The copy's pick component is changed by use_text_pick. It is then compared with the unmodified
  // fixture by ports, by decoded model bytes, and by generation output.
  PackageCopy copy("text");
  copy.use_text_pick();
  auto binary = load::init_pipeline_runtime_state(load_package(package_dir()), session_config());
  auto text = load::init_pipeline_runtime_state(load_package(copy.dir()), session_config());
  ASSERT_TRUE(binary) << binary.error().display();
  ASSERT_TRUE(text) << text.error().display();
  const auto& a = binary->component_ports.at("pick");
  const auto& b = text->component_ports.at("pick");
  EXPECT_EQ(ports(a.inputs), ports(b.inputs));
  EXPECT_EQ(ports(a.outputs), ports(b.outputs));
  // Equal serialized bytes mean the text form decodes to exactly the same model as the binary
  // file.
  EXPECT_EQ(text->component_models.at("pick").SerializeAsString(), binary->component_models.at("pick").SerializeAsString());

  auto reference = Engine::load(package_dir(), EngineConfig{});
  auto engine = Engine::load(copy.dir(), EngineConfig{});
  ASSERT_TRUE(reference) << reference.error().to_string();
  ASSERT_TRUE(engine) << engine.error().to_string();
  // Two prompts, each generated with token_request's second argument set to 6. Both the token ids
  // and the decoded text must match the binary reference.
  for (const auto& prompt : {std::vector<TokenId>{3, 7, 1}, std::vector<TokenId>{4, 9, 13, 2}}) {
    auto want = reference->generate(token_request(prompt, 6));
    auto got = engine->generate(token_request(prompt, 6));
    ASSERT_TRUE(want) << want.error().to_string();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->token_ids, want->token_ids);
    EXPECT_EQ(got->text, want->text);
  }
}

// The engine takes the tokenizer the runtime state loaded; a broken one fails the load.
TEST(PipelineRuntimeState, EngineLoadReportsRuntimeStateFailures) {
  struct Case {
    const char* name;
    std::function<void(PackageCopy&)> change;
    std::string error;  // "{dir}" stands for the copy
  };
  const Case cases[] = {
      {"tokenizer that does not parse", [](PackageCopy& p) { write_file(p.dir() / "tokenizer.json", "{\"model\": ["); },
       "Failed to load tokenizer: Tokenizer error: {dir}/tokenizer.json: EOF while parsing a list at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageCopy copy("engine");
    c.change(copy);
    // Engine::load prefixes the runtime-state error with "Failed to load tokenizer: ".
    auto engine = Engine::load(copy.dir(), EngineConfig{});
    ASSERT_FALSE(engine);
    auto expected = c.error;
    for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, copy.dir().string());
    EXPECT_EQ(engine.error().to_string(), expected);
  }
  // With the fixture intact, the engine tokenizes with the package tokenizer, where "wN" maps to
  // id N.
  auto engine = Engine::load(package_dir(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  auto ids = engine->tokenize("w3 w7 w1");
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(*ids, (std::vector<TokenId>{3, 7, 1}));
}

}  // namespace
}  // namespace vantro::engine
