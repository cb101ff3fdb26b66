// Island fusion: names, wiring, defaulted inputs, functions, opsets, external data and refusals.
// (The fused chain is run against its components in ONNX Runtime by tools/check_islands.py.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "orvik/loader/proto.hpp"
#include "pipeline/islands/fusion.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/file.hpp"
#include "must.hpp"

using vantro::test::must;

namespace vantro::engine::islands {
namespace {

namespace fs = std::filesystem;

// Scratch directory that exists for one TempDir's lifetime and is removed with all its contents
// when it goes out of scope. The name joins the process id with a per-process counter, so two
// instances in one run, or two test processes at once, never share a directory.
class TempDir {
 public:
  TempDir() {
    // Shared by every TempDir in the process and bumped on each construction: with pid 1234 the
    // first directory is vantro-fusion-1234-0 and the next is vantro-fusion-1234-1.
    static int counter = 0;
    path_ = fs::temp_directory_path() / ("vantro-fusion-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failure instead of throwing, so a directory
    // that cannot be removed never throws out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds the text-format ValueInfo for one tensor; `dims` is spliced verbatim inside `shape { }`,
// so callers pass whole `dim { ... }` entries, and `elem` is written as the ONNX elem_type number.
std::string tensor(const std::string& name, const std::string& dims, int elem = 1) {
  return "{ name: \"" + name + "\" type { tensor_type { elem_type: " + std::to_string(elem) + " shape { " + dims + " } } } }";
}

// A component model "x -> y" through `op_type`, in text form.
std::string unary(const std::string& in, const std::string& out, const std::string& op = "Relu", int opset = 17,
                  const std::string& extra = "") {
  // Both the input and the output are declared with a symbolic "batch" dimension and a fixed 4,
  // and the node is named "n"; fused node and dimension names built from these show up in the
  // expectations below. `extra` lands inside the graph braces after the output, so a case can
  // append nodes, inputs, initializers or sparse initializers.
  return "ir_version: 8 opset_import { domain: \"\" version: " + std::to_string(opset) + " } graph { name: \"g\" " +
         "node { name: \"n\" op_type: \"" + op + "\" input: \"" + in + "\" output: \"" + out + "\" } input " +
         tensor(in, "dim { dim_param: \"batch\" } dim { dim_value: 4 }") + " output " +
         tensor(out, "dim { dim_param: \"batch\" } dim { dim_value: 4 }") + " " + extra + " }";
}

// Pairs a scratch directory with the component-to-path table that fuse() hands to
// fuse_island_components; call model() for each component before fuse().
struct Fixture {
  TempDir dir;
  ComponentModelPaths models;
  void model(const std::string& component, const std::string& text, const std::string& file = "") {
    // Without an explicit file the component is written as "<component>.onnx.textproto" at the top
    // of the directory; a file such as "component/a.onnx.textproto" lands in a subdirectory, which
    // is why the parent is created first.
    const fs::path path = dir.path() / (file.empty() ? component + ".onnx.textproto" : file);
    fs::create_directories(path.parent_path());
    // The temporary ofstream is destroyed at the end of this statement, flushing and closing the
    // file before fusion reads it.
    std::ofstream(path) << text;
    // insert_or_assign lets a test register a component again and replace its earlier path.
    models.insert_or_assign(component, path);
  }
  std::expected<FusedIslandModel, IslandFusionError> fuse(std::uint64_t island, std::vector<IslandInvocation> invocations,
                                                          ExportedValues exported) {
    return fuse_island_components(island, invocations, models, exported);
  }
};

// Parses the fused model bytes back into a ModelProto so a test can inspect names, opsets and
// wiring.
onnx::ModelProto decoded(const FusedIslandModel& fused) {
  return must(orvik::loader::read_model_file(fused.model_bytes));
}

// Fuses the three fixture models embed, scale and head. Names follow one scheme:
// "island<id>_c<invocation index>_" prefixes component values, nodes and dimensions, while island
// inputs become "in__<n>_<sanitized workflow value>". The workflow value request.input_ids is
// bound in two invocations yet yields a single fused input.
TEST(IslandFusion, ChainWiresSharedInputsDefaultsAndFunctions) {
  const fs::path chain = fs::path(VANTRO_FIXTURES_DIR) / "islands" / "chain";
  ComponentModelPaths models{{"embed", chain / "embed.onnx"}, {"scale", chain / "scale.onnx"}, {"head", chain / "head.onnx"}};
  std::vector<IslandInvocation> run = {
      {"embed", {{"input_ids", "request.input_ids"}}, {{"hidden", "h"}}},
      {"scale", {{"hidden", "h"}, {"input_ids", "request.input_ids"}}, {{"scaled", "s"}}},
      {"head", {{"scaled", "s"}}, {{"logits", "logits"}, {"next_token", "next"}}},
  };
  // The subscriber is installed before fusing so the planning diagnostics checked at the end are
  // captured.
  auto capture = std::make_shared<diag::CapturingSubscriber>();
  diag::ScopedSubscriber scoped(capture);
  auto fused = fuse_island_components(0, run, models, {"logits", "next"});
  ASSERT_TRUE(fused) << fused.error().message();
  EXPECT_EQ(fused->fused_inputs, (std::map<std::string, std::string>{{"in__0_request_input_ids", "request.input_ids"}}));
  EXPECT_EQ(fused->fused_outputs,
            (std::map<std::string, std::string>{{"island0_c2_logits", "logits"}, {"island0_c2_next_token", "next"}}));
  EXPECT_TRUE(fused->capture_blockers.empty());
  ASSERT_EQ(fused->linked_external_initializers.size(), 1u);
  EXPECT_EQ(fused->linked_external_initializers[0].file_name, "island0_c0_external_0");
  EXPECT_EQ(fused->linked_external_initializers[0].source_path, fs::canonical(chain / "embed.bin"));
  // 16 * 4 * 4 is 256 bytes, the same 256 counted in initializer_bytes below as the external
  // table's declared length.
  EXPECT_EQ(fused->linked_external_initializers[0].size, 16u * 4u * 4u);
  // Inline w [4, 4096] float and two int64 constants, the external table's declared length, and
  // the tiled ArgMax's constants (3 + 2 + 1 int64).
  EXPECT_EQ(fused->initializer_bytes, 4u * 4096u * 4u + 8u + 4u + 8u + 256u + 6u * 8u);

  const auto model = decoded(*fused);
  EXPECT_EQ(model.ir_version(), 9);
  EXPECT_EQ(model.producer_name(), "vantro-execution-island");
  EXPECT_EQ(model.graph().name(), "workflow_execution_island");
  ASSERT_EQ(model.opset_import_size(), 2);
  EXPECT_EQ(model.opset_import(0).domain(), "");
  // The "local" import accompanies the model functions listed next.
  EXPECT_EQ(model.opset_import(1).domain(), "local");
  std::vector<std::string> functions;
  for (const auto& f : model.functions()) functions.push_back(f.name());
  // Bump is defined by more than one component: the first copy keeps its name while component 2's
  // copy is prefixed "island0_component2__", and node c2_n2 below calls the prefixed copy while
  // c1_n5 calls the original.
  EXPECT_EQ(functions, (std::vector<std::string>{"AddOne", "Bump", "island0_component2__Bump"}));
  ASSERT_EQ(model.graph().input_size(), 1);
  EXPECT_EQ(model.graph().input(0).type().tensor_type().shape().dim(0).dim_param(), "island0_c0_dim__batch");
  EXPECT_EQ(model.graph().input(0).type().tensor_type().shape().dim(1).dim_param(), "island0_c0_dim__seq");
  // node_count reports the number of nodes in the emitted graph, so it counts the tiled ArgMax's
  // replacement nodes rather than the original node.
  EXPECT_EQ(static_cast<std::uint64_t>(model.graph().node_size()), fused->node_count);

  std::map<std::string, const onnx::NodeProto*> by_name;
  for (const auto& n : model.graph().node()) by_name[n.name()] = &n;
  // Fused node names are the prefix, "n" plus the node's index in its component, then "_" and the
  // original node name; the fixture nodes are unnamed, so the name ends in a bare underscore.
  ASSERT_TRUE(by_name.contains("island0_c0_n0_"));
  EXPECT_EQ(by_name["island0_c0_n0_"]->input(0), "island0_c0_table");
  EXPECT_EQ(by_name["island0_c0_n0_"]->input(1), "in__0_request_input_ids");
  ASSERT_TRUE(by_name.contains("island0_c1_n0_"));
  EXPECT_EQ(by_name["island0_c1_n0_"]->input(0), "island0_c0_hidden");        // wired inside the graph
  EXPECT_EQ(by_name["island0_c1_n0_"]->input(1), "island0_c1_temperature");  // the defaulted input
  EXPECT_EQ(by_name["island0_c1_n1_"]->input(0), "in__0_request_input_ids");  // the shared island input
  EXPECT_EQ(by_name["island0_c1_n5_"]->op_type(), "Bump");
  EXPECT_EQ(by_name["island0_c2_n1_"]->op_type(), "AddOne");
  EXPECT_EQ(by_name["island0_c2_n2_"]->op_type(), "island0_component2__Bump");
  // The original ArgMax node is gone; its replacement carries the name "tiled_" + fused name +
  // "_combine".
  EXPECT_FALSE(by_name.contains("island0_c2_n6_"));  // the ArgMax, tiled
  EXPECT_TRUE(by_name.contains("tiled_island0_c2_n6__combine"));
  // The external initializer's location entry is rewritten from the fixture's file to the linked
  // file name.
  for (const auto& init : model.graph().initializer())
    if (init.name() == "island0_c0_table") {
      EXPECT_EQ(init.external_data(0).value(), "island0_c0_external_0");
    }

  // A second fusion of the same inputs must produce identical bytes.
  auto again = fuse_island_components(0, run, models, {"logits", "next"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->model_bytes, fused->model_bytes);  // the encoding is deterministic

  // Two matching events are expected; only the first one's target and fields are checked.
  auto events = capture->matching("planned degenerate last-axis arg-reductions inside execution island");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "vantro_engine::pipeline::islands");
  EXPECT_EQ(*events[0].field("island"), "0");
  EXPECT_EQ(*events[0].field("lowering"), "Tiled");
  EXPECT_EQ(*events[0].field("tiled"), "1");
  EXPECT_EQ(*events[0].field("direct"), "0");
}

// Members given already decoded are not read from their files: the fusion equals the one read
// from the files, even when the files are gone; the path's directory still anchors external data.
TEST(IslandFusion, DecodedMembersAreNotReadAgain) {
  const fs::path chain = fs::path(VANTRO_FIXTURES_DIR) / "islands" / "chain";
  const ComponentModelPaths files{{"embed", chain / "embed.onnx"}, {"scale", chain / "scale.onnx"}, {"head", chain / "head.onnx"}};
  std::vector<IslandInvocation> run = {
      {"embed", {{"input_ids", "request.input_ids"}}, {{"hidden", "h"}}},
      {"scale", {{"hidden", "h"}, {"input_ids", "request.input_ids"}}, {{"scaled", "s"}}},
      {"head", {{"scaled", "s"}}, {{"logits", "logits"}, {"next_token", "next"}}},
  };
  // The decoded table is filled from the real files, while `absent` maps each component to a file
  // that does not exist but sits in the same directory, so external data such as embed.bin still
  // resolves next to it.
  DecodedComponentModels decoded_models;
  ComponentModelPaths absent;
  for (const auto& [name, path] : files) {
    auto bytes = base::read_file_bytes(path);
    ASSERT_TRUE(bytes) << path;
    auto model = orvik::loader::read_model_file(std::string_view(*bytes));
    ASSERT_TRUE(model) << model.error().message();
    decoded_models.emplace(name, std::move(*model));
    absent.emplace(name, chain / ("absent-" + name + ".onnx"));
  }
  // Serialized before fusion so the comparison below can show the decoded table was left
  // unchanged.
  const auto head_before = decoded_models.at("head").SerializeAsString();
  auto from_files = fuse_island_components(0, run, files, {"logits", "next"});
  ASSERT_TRUE(from_files) << from_files.error().message();
  // The last argument points at the decoded table; every component is taken from it, so the
  // missing files are never opened.
  auto from_decoded = fuse_island_components(0, run, absent, {"logits", "next"}, &decoded_models);
  ASSERT_TRUE(from_decoded) << from_decoded.error().message();
  EXPECT_EQ(from_decoded->model_bytes, from_files->model_bytes);
  EXPECT_EQ(from_decoded->initializer_bytes, from_files->initializer_bytes);
  ASSERT_EQ(from_decoded->linked_external_initializers.size(), 1u);
  EXPECT_EQ(from_decoded->linked_external_initializers[0].source_path, fs::canonical(chain / "embed.bin"));
  // The decoded models were copied, not consumed.
  EXPECT_EQ(decoded_models.at("head").SerializeAsString(), head_before);

  // A member missing from the decoded table is read from its file.
  decoded_models.erase("scale");
  // Now scale is neither decoded nor at an existing path, so fusion fails.
  EXPECT_FALSE(fuse_island_components(0, run, absent, {"logits", "next"}, &decoded_models));
  // Giving scale its real file again lets the mixed run read scale from disk and the others from
  // the table, producing the same bytes as the all-files run.
  absent.insert_or_assign("scale", chain / "scale.onnx");
  auto mixed = fuse_island_components(0, run, absent, {"logits", "next"}, &decoded_models);
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(mixed->model_bytes, from_files->model_bytes);
}

// Value "mid" is produced by a and read only by b inside the island and is not in the exported
// set, so it stays internal and only "out" becomes a fused output.
TEST(IslandFusion, OnlyValuesReadOutsideBecomeOutputs) {
  Fixture f;
  f.model("a", unary("x", "y"));
  f.model("b", unary("x", "y", "Neg"));
  std::vector<IslandInvocation> run = {{"a", {{"x", "request.x"}}, {{"y", "mid"}}}, {"b", {{"x", "mid"}}, {{"y", "out"}}}};
  auto fused = f.fuse(2, run, {"out"});
  ASSERT_TRUE(fused) << fused.error().message();
  EXPECT_EQ(fused->fused_outputs, (std::map<std::string, std::string>{{"island2_c1_y", "out"}}));
  EXPECT_EQ(fused->fused_inputs, (std::map<std::string, std::string>{{"in__0_request_x", "request.x"}}));
  const auto model = decoded(*fused);
  // Island id 2 gives the prefix island2_, and the node's original name "n" is appended after
  // "n0_".
  EXPECT_EQ(model.graph().node(0).name(), "island2_c0_n0_n");
  EXPECT_EQ(model.graph().node(1).input(0), "island2_c0_y");
  EXPECT_EQ(model.graph().output(0).type().tensor_type().shape().dim(0).dim_param(), "island2_c1_dim__batch");
  // Both components declare ir_version 8.
  EXPECT_EQ(model.ir_version(), 8);

  // No invocation output is bound to the exported name, so the island would have no outputs and
  // fusion is refused.
  auto none = f.fuse(0, run, {"mid-but-not-bound"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "execution island has no externally used outputs");
}

TEST(IslandFusion, OpsetDomainsMergeWithTheDefaultDomainUnderBothSpellings) {
  // Builds a one-Relu component that imports `domain` at `version`.
  auto with_domain = [](const std::string& domain, int version) {
    return "ir_version: 7 opset_import { domain: \"" + domain + "\" version: " + std::to_string(version) +
           " } graph { node { op_type: \"Relu\" input: \"x\" output: \"y\" } input " + tensor("x", "dim { dim_value: 1 }") +
           " output " + tensor("y", "dim { dim_value: 1 }") + " }";
  };
  struct Case {
    const char* name;
    std::string first, second;
    std::string error;  // empty: fused
  } cases[] = {
      {"17 and 18", with_domain("", 17), with_domain("", 18),
       "component 'b' imports opset domain '' at version 18, but the island already uses version 17; convert artifacts to "
       "one opset before fusion"},
      {"ai.onnx 17 and default 18", with_domain("ai.onnx", 17), with_domain("", 18),
       "component 'b' imports opset domain '' at version 18, but the island already uses version 17; convert artifacts to "
       "one opset before fusion"},
      {"ai.onnx 18 and default 18", with_domain("ai.onnx", 18), with_domain("", 18), ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.model("a", c.first);
    f.model("b", c.second);
    // a writes workflow value w, which b reads, so the two components are chained.
    auto fused = f.fuse(0, {{"a", {{"x", "v"}}, {{"y", "w"}}}, {"b", {{"x", "w"}}, {{"y", "z"}}}}, {"z"});
    if (!c.error.empty()) {
      ASSERT_FALSE(fused) << c.name;
      EXPECT_EQ(fused.error().kind, IslandFusionError::Kind::OpsetClash);
      EXPECT_EQ(fused.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(fused) << c.name << ": " << fused.error().message();
    const auto model = decoded(*fused);
    ASSERT_EQ(model.opset_import_size(), 1) << c.name;
    EXPECT_EQ(model.opset_import(0).domain(), "");
    EXPECT_EQ(model.opset_import(0).version(), 18);
    EXPECT_EQ(model.ir_version(), 8);  // 7 and 7: at least 8
  }
}

// Each case builds a fresh layout: the model sits in "component/", a sibling "outside/" holds a
// 16-byte w.bin, and component/escape.bin is a symbolic link to it. The "{dir}" and "{outside}"
// placeholders in expected messages are replaced with real paths per run.
TEST(IslandFusion, RefusalsNameTheComponentAndTheItem) {
  // The initializer text is left open, so each case appends its own external_data entries and the
  // closing brace.
  const std::string external_init = "initializer { name: \"w\" dims: 4 data_type: 1 data_location: EXTERNAL ";
  const std::string uses_w = "node { op_type: \"Add\" input: \"x\" input: \"w\" output: \"y\" } ";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no graph", "ir_version: 8 opset_import { domain: \"\" version: 17 }", "component 'a' has no graph"},
      {"nested graph", unary("x", "y", "Relu", 17, "node { op_type: \"If\" input: \"c\" output: \"o\" attribute { name: \"then_branch\" type: GRAPH g { } } }"),
       "component 'a' uses sparse initializers or nested graph attributes"},
      {"sparse initializer", unary("x", "y", "Relu", 17, "sparse_initializer { dims: 1 }"),
       "component 'a' uses sparse initializers or nested graph attributes"},
      {"unbound input", unary("x", "y", "Relu", 17, "input " + tensor("extra", "dim { dim_value: 1 }")),
       "component 'a' required input 'extra' is not bound by the workflow invoke"},
      {"external without location", unary("x", "y", "Relu", 17, external_init + "external_data { key: \"offset\" value: \"0\" } }"),
       "external initializer 'w' has no location"},
      {"missing external file", unary("x", "y", "Relu", 17, external_init + "external_data { key: \"location\" value: \"gone.bin\" } }"),
       "failed to resolve external weights {dir}/gone.bin"},
      {"parent traversal", unary("x", "y", "Relu", 17, external_init + "external_data { key: \"location\" value: \"../w.bin\" } }"),
       "external initializer 'w' of component 'a' names location '../w.bin' outside the component's directory "
       "(parent-directory (`..`) traversal is not allowed); keep external-data files inside the directory of the "
       "component's model"},
      {"absolute path", unary("x", "y", "Relu", 17, external_init + "external_data { key: \"location\" value: \"/etc/hostname\" } }"),
       "external initializer 'w' of component 'a' names location '/etc/hostname' outside the component's directory "
       "(absolute paths are not allowed); keep external-data files inside the directory of the component's model"},
      {"symbolic link out of the directory",
       unary("x", "y", "Relu", 17, external_init + "external_data { key: \"location\" value: \"escape.bin\" } }"),
       "external initializer 'w' of component 'a' names location 'escape.bin' outside the component's directory (it "
       "resolves to {outside}/w.bin); keep external-data files inside the directory of the component's model"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const fs::path dir = f.dir.path() / "component";
    const fs::path outside = f.dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "w.bin") << "0123456789abcdef";
    fs::create_directories(dir);
    fs::create_symlink(outside / "w.bin", dir / "escape.bin");
    // Writing the model into the subdirectory makes "component/" the directory that external
    // locations must stay inside.
    f.model("a", c.text, "component/a.onnx.textproto");
    auto fused = f.fuse(0, {{"a", {{"x", "v"}}, {{"y", "w"}}}}, {"w"});
    ASSERT_FALSE(fused) << c.name;
    std::string want = c.error;
    // 5 and 9 are the lengths of "{dir}" and "{outside}"; the outside path is canonicalized to
    // match the resolved target the message reports.
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    if (auto at = want.find("{outside}"); at != std::string::npos) want.replace(at, 9, fs::canonical(outside).string());
    EXPECT_EQ(fused.error().message(), want) << c.name;
  }

  Fixture f;
  f.model("a", unary("x", "y"));
  // The invocation binds an output port "nope" that the graph does not declare.
  auto port = f.fuse(0, {{"a", {{"x", "v"}}, {{"nope", "w"}}}}, {"w"});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "component 'a' workflow output port 'nope' is not a graph output");
  // "ghost" was never registered with model(), so it has no path.
  auto missing = f.fuse(0, {{"ghost", {}, {}}}, {"w"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "component 'ghost' has no model path");
  // A string where ir_version expects an integer fails to parse, which is reported with the
  // ModelLoad kind.
  f.model("bad", "ir_version: \"x\"");
  auto bad = f.fuse(0, {{"bad", {}, {}}}, {"w"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IslandFusionError::Kind::ModelLoad);
}

// Both components name the same w.bin, which is linked once under the first component's prefix;
// component a also carries an extra "pad" initializer ahead of w, and with it the expected file
// suffix is 1 rather than the 0 of the chain fixture.
TEST(IslandFusion, SharedExternalFileIsLinkedOnceUnderTheFirstPrefix) {
  Fixture f;
  std::ofstream(f.dir.path() / "w.bin") << "0123456789abcdef";
  const std::string init =
      "initializer { name: \"w\" dims: 4 data_type: 1 data_location: EXTERNAL external_data { key: \"location\" value: "
      "\"w.bin\" } external_data { key: \"length\" value: \"16\" } } node { op_type: \"Add\" input: \"y\" input: \"w\" output: \"z\" } ";
  // `pre` is placed before the shared initializer; each component computes z = Relu(x) + w.
  auto text = [&](const std::string& pre) {
    return "ir_version: 8 opset_import { domain: \"\" version: 17 } graph { " + pre + init + "node { op_type: \"Relu\" input: \"x\" output: \"y\" } input " +
           tensor("x", "dim { dim_value: 4 }") + " output " + tensor("z", "dim { dim_value: 4 }") + " }";
  };
  f.model("a", text("initializer { name: \"pad\" dims: 1 data_type: 1 float_data: 0 } "));
  f.model("b", text(""));
  // Both "out" and "m" are exported, so a's output stays a fused output even though b reads it,
  // giving two fused outputs.
  auto fused = f.fuse(1, {{"a", {{"x", "v"}}, {{"z", "m"}}}, {"b", {{"x", "m"}}, {{"z", "out"}}}}, {"out", "m"});
  ASSERT_TRUE(fused) << fused.error().message();
  ASSERT_EQ(fused->linked_external_initializers.size(), 1u);
  EXPECT_EQ(fused->linked_external_initializers[0].file_name, "island1_c0_external_1");
  EXPECT_EQ(fused->linked_external_initializers[0].size, 16u);
  EXPECT_EQ(fused->fused_outputs.size(), 2u);
  // 4 bytes for pad plus the 16-byte external length once per initializer: the file is linked
  // once, but both initializers are counted.
  EXPECT_EQ(fused->initializer_bytes, 4u + 16u + 16u);
  const auto model = decoded(*fused);
  int linked = 0;
  for (const auto& i : model.graph().initializer())
    for (const auto& e : i.external_data())
      if (e.key() == "location") linked += e.value() == "island1_c0_external_1";
  // Both rewritten initializers point at the single linked file.
  EXPECT_EQ(linked, 2);
}

// These ops do not stop fusion; each yields a message in capture_blockers naming its component and
// op.
TEST(IslandFusion, CaptureBlockersAreReportedNotRefused) {
  Fixture f;
  f.model("noisy", unary("x", "y", "RandomNormalLike"));
  f.model("sparse", unary("x", "y", "NonZero"));
  auto fused = f.fuse(0, {{"noisy", {{"x", "v"}}, {{"y", "r"}}}, {"sparse", {{"x", "r"}}, {{"y", "out"}}}}, {"out"});
  ASSERT_TRUE(fused) << fused.error().message();
  EXPECT_EQ(fused->capture_blockers,
            (std::vector<std::string>{"noisy uses implicit ONNX RNG op RandomNormalLike; use explicit counter RNG tensor state",
                                      "sparse contains host/data-dependent allocation or control op NonZero"}));
}

TEST(IslandFusion, IrVersionIsTheLargestAndAtLeastEight) {
  struct Case {
    int a, b, want;
  } cases[] = {{7, 9, 9}, {6, 7, 8}, {10, 8, 10}};
  for (const auto& c : cases) {
    Fixture f;
    // unary() starts with "ir_version: 8 "; searching for a space from index 12 (the digit) finds
    // index 13, so substr keeps " opset_import ..." and the new version replaces the old one.
    auto text = [&](int ir) { auto t = unary("x", "y"); return "ir_version: " + std::to_string(ir) + t.substr(t.find(' ', 12)); };
    f.model("a", text(c.a));
    f.model("b", text(c.b));
    auto fused = f.fuse(0, {{"a", {{"x", "v"}}, {{"y", "m"}}}, {"b", {{"x", "m"}}, {{"y", "out"}}}}, {"out"});
    ASSERT_TRUE(fused) << fused.error().message();
    EXPECT_EQ(decoded(*fused).ir_version(), c.want) << c.a << " " << c.b;
  }
}

// ASCII letters and digits are kept and every other byte sequence becomes one underscore: "a-b c"
// gives "a_b_c", and the two multibyte characters in "é€x" give "__x". An empty name stays empty.
TEST(IslandFusion, SanitizedValueNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"request.input_ids", "request_input_ids"}, {"abcXYZ019", "abcXYZ019"}, {"a-b c", "a_b_c"},
               {"é€x", "__x"}, {"", ""},
               // Bytes that are not UTF-8: a lone continuation byte is one sequence, a lead byte takes
               // every continuation byte after it.
               {"\x80\x80x", "__x"}, {"\xC3x", "_x"}, {"\xFF\x80\x80\x80\x80y", "_y"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_value_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantro::engine::islands
